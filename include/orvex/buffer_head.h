// Buffer heads: block-sized views of cached pages.
#pragma once

// How many heads may exist at once, set at start-up.
extern unsigned long max_buffer_heads;
void buffer_heads_init();
