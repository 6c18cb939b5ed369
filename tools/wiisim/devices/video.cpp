#include "devices/video.h"

namespace wiisim {

Video::Video() {
    regs_[0x00 / 4] = uint32_t(kInitialVtr) << 16;
    regs_[0x0c / 4] = kInitialVto;
    regs_[0x10 / 4] = kInitialVte;
}

}  // namespace wiisim
