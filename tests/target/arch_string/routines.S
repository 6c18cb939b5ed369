/* The processor's own routines under test. */
#include "../../../arch/powerpc/lib/string_32.S"
#include "../../../arch/powerpc/lib/copy_user.S"
