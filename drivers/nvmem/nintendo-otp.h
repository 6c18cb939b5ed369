// The OTP reader's private record and read routine, shared with its tests.
#pragma once

#include <orvex/types.h>

struct nintendo_otp_priv {
    u8* regs;  // control at 0, data at 4
};

int nintendo_otp_reg_read(void* context, unsigned int reg, void* val, size_t bytes);
