// The "x509" parser of asymmetric keys, and the loader of a concatenated
// list of certificates into a keyring.
#include <orvex/crypto/public_key.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/module.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>

// Turns one DER certificate into the parts of an asymmetric key, and loads a run of such
// certificates into a keyring. The parser moves the public key, signature and identifiers from the
// parsed certificate into the payload, then clears the certificate's pointers so that releasing it
// does not free them. The list loader cuts its input by the DER length and passes each piece to
// key_add_or_update, which reaches this parser through the registration at init.
static int x509_key_data_parser(key_preparsed* prep) {
    x509_certificate_record* cert = x509_parse_der(prep->data, prep->datalen);
    if (IS_ERR(cert)) return (int)PTR_ERR(cert);
    cert->pub->id_type = "X509";
    if (cert->unsupported_sig) {
        pkey_signature_free(cert->sig);
        cert->sig = nullptr;
    }
    int ret = -ENOMEM;
    const void* q = cert->raw_skid ? cert->raw_skid : cert->raw_serial;
    size_t srlen = cert->raw_skid ? cert->raw_skid_size : cert->raw_serial_size;
    size_t sulen = strlen(cert->subject);
    // Room for the subject, ": ", two hex digits per identifier byte and the final zero: a subject
    // of 24 characters with a 20-byte identifier takes 24 + 2 + 40 + 1 = 67 bytes.
    char* desc = (char*)kmalloc(sulen + 2 + srlen * 2 + 1, GFP_KERNEL);
    asymmetric_key_ids* kids = nullptr;
    if (!desc) goto error;
    {
        char* p = desc;
        memcpy(p, cert->subject, sulen);
        p += sulen;
        *p++ = ':';
        *p++ = ' ';
        p = bin2hex(p, q, srlen);
        *p = 0;
    }
    kids = (asymmetric_key_ids*)kzalloc(sizeof(*kids), GFP_KERNEL);
    if (!kids) goto error;
    // These two pointers are still owned by the certificate as well, so the failure path below
    // frees only the array and leaves them to x509_release.
    kids->id[0] = cert->id;
    kids->id[1] = cert->skid;
    kids->id[2] = asym_id_make(cert->raw_subject, cert->raw_subject_size, "", 0);
    if (IS_ERR(kids->id[2])) {
        ret = (int)PTR_ERR(kids->id[2]);
        kfree(kids);
        goto error;
    }
    // No step after this can fail, so the module reference needs no undo.
    __module_get(public_key_subtype.owner);
    prep->payload.data[asym_subtype] = &public_key_subtype;
    prep->payload.data[asym_key_ids] = kids;
    prep->payload.data[asym_crypto] = cert->pub;
    prep->payload.data[asym_auth] = cert->sig;
    prep->description = desc;
    prep->quotalen = 100;
    cert->pub = nullptr;
    cert->id = nullptr;
    cert->skid = nullptr;
    cert->sig = nullptr;
    x509_release(cert);
    return 0;
error:
    kfree(desc);
    x509_release(cert);
    return ret;
}

static asymmetric_key_parser x509_key_parser = {{}, nullptr, "x509", x509_key_data_parser};

static int x509_key_init() { return asym_register_parser(&x509_key_parser); }
device_initcall(x509_key_init);

int x509_load_certificate_list(const u8 cert_list[], unsigned long list_size, key_record* keyring) {
    const u8* p = cert_list;
    const u8* end = cert_list + list_size;
    while (p < end) {
        // The size test comes first so that the header bytes are read only when present. 0x30 0x82
        // is a SEQUENCE with a two-byte length.
        if (end - p < 4 || p[0] != 0x30 || p[1] != 0x82) goto dodgy_cert;
        {
            // The length is big-endian and leaves out the 4 header bytes: 30 82 03 10 gives 784 +
            // 4 = 788.
            size_t plen = ((size_t)p[2] << 8) | p[3];
            plen += 4;
            if (plen > (size_t)(end - p)) goto dodgy_cert;
            key_ref_t key = key_add_or_update(make_key_ref(keyring, true), "asymmetric", nullptr, p, plen,
                                              (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ,
                                              KEY_ALLOC_NOT_IN_QUOTA | KEY_ALLOC_BUILT_IN | KEY_ALLOC_BYPASS_RESTRICTION);
            // A refused certificate is only logged, since its length still shows where the next
            // one starts. A bad header gives no such point and ends the walk.
            if (IS_ERR(key)) {
                pr_err("Problem loading in-kernel X.509 certificate (%ld)\n", PTR_ERR(key));
            } else {
                pr_notice("Loaded X.509 cert '%s'\n", key_ref_to_ptr(key)->index_key.description);
                key_ref_put(key);
            }
            p += plen;
        }
    }
    return 0;
dodgy_cert:
    pr_err("Problem parsing in-kernel X.509 certificate list\n");
    return 0;
}
EXPORT_SYMBOL(x509_load_certificate_list);
