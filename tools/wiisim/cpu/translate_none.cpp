// Where translated code cannot run (a host other than x86-64, or no code
// emitter): every block stays with the dispatcher.
#include "cpu_impl.h"

namespace wiisim::cpu {

struct Translator {};

void TranslatorFree::operator()(Translator* t) const { delete t; }

bool Impl::translate_block(Block&) {
    translation = false;
    return false;
}

TranslatedExit Impl::run_translated(Block&, uint32_t, uint64_t, uint64_t) { return kStopRun; }

bool Impl::translations_full() const { return false; }

void Impl::drop_translations() {}

}  // namespace wiisim::cpu
