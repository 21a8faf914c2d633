#pragma once
// termkit: a small cell-buffer terminal UI toolkit. This is its one public
// header; it knows nothing of the program that uses it.
#include "termkit/buffer.h"
#include "termkit/keys.h"
#include "termkit/layout.h"
#include "termkit/terminal.h"
#include "termkit/widgets.h"
