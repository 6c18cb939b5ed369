/*
 * Host program that produced tests/target/sscanf/scanf_cases.inc: the host
 * C library's sscanf is the reference for integer conversions.
 *   gcc -O0 -o /tmp/gen tests/target/data/gen_scanf_cases.c && /tmp/gen \
 *       > tests/target/sscanf/scanf_cases.inc
 * Each case scans one number into a long long ("%ll<conv>%n") and records
 * the count, the value and the characters consumed.  Left out on purpose
 * (the kernel differs): a leading "+", a "-" before an unsigned
 * conversion, values that overflow, and widths that end inside a "0x".
 */
#include <stdio.h>
#include <string.h>

int main(void) {
    static const char* convs[] = {"d", "i", "u", "x", "X", "o", "3d", "2i", "4x", "5i", "1d", "3o"};
    static const char* inputs[] = {"0", "7", "42", "-42", "  123", "123abc", "0x1f", "0X1F", "-0x10",
        "017", "089", "-017", "ff", "Fz", "9223372036854775807", "-9223372036854775807",
        "18446744073709551615", "12345", "-1", "077777", "abc", "0", "00012", "-", " -5"};
    for (size_t c = 0; c < sizeof(convs) / sizeof(convs[0]); ++c) {
        for (size_t i = 0; i < sizeof(inputs) / sizeof(inputs[0]); ++i) {
            const char* conv = convs[c];
            const char* in = inputs[i];
            char last = conv[strlen(conv) - 1];
            int is_signed = last == 'd' || last == 'i';
            if (!is_signed && strchr(in, '-')) continue;
            if (strstr(in, "18446744073709551615") && is_signed) continue;
            if (strstr(in, "922337") && !is_signed && last != 'u') continue;
            if ((last == 'x' || last == 'X' || last == 'i') && conv[0] >= '1' && conv[0] <= '3' &&
                strchr(in, 'x'))
                continue;
            if (last == 'i' && conv[0] == '2' && in[0] == '-' ) continue;
            if (conv[0] == '1' && in[0] == '-') continue;
            char fmt[32];
            snprintf(fmt, sizeof(fmt), "%%%.*sll%c%%n", (int)(strlen(conv) - 1), conv, last);
            long long v = 0x5a5a;
            int consumed = -1;
            int ret = sscanf(in, fmt, &v, &consumed);
            if (ret <= 0) { v = 0x5a5a; consumed = -1; }
            printf("    {\"%s\", \"%s\", %d, %lldLL, %d},\n", fmt, in, ret < 0 ? 0 : ret, v, consumed);
        }
    }
    return 0;
}
