#pragma once

// What a line kept on a terminal needs to know of it: how wide it is, whether
// it can be redrawn in place, and whether this process is the job in its
// foreground.

#include <cstddef>

namespace zarn {

// The width of the terminal on fd in columns (TIOCGWINSZ); 0 when fd is not a
// terminal or the terminal reports no size.
std::size_t terminalColumns(int fd);

// A width as COLUMNS gives it: a positive decimal number of at most five
// digits; 0 for anything else, null (unset) included.
std::size_t columnsFromValue(const char* value);

// Whether both descriptors are terminals, and the same one.
bool sameTerminal(int fd, int otherFd);

// Whether a terminal of type `term` (TERM's value) takes the cursor back to
// the start of its line with "\r" and erases from the cursor to the end of
// the screen with "ESC [ J", as terminfo describes it (padding aside): what a
// line redrawn in place needs. False for null, empty, "dumb" and every type
// the terminfo database lacks. The terminfo library keeps its state in a
// global: call it before other threads start.
bool canRedrawInPlace(const char* term);

// False only while this process is a background job of the terminal on fd:
// a process group other than its own is in the terminal's foreground. True
// when fd is not its controlling terminal.
bool inForeground(int fd);

}  // namespace zarn
