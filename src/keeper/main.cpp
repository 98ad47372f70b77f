// pictova-keeper <program> [args...]: runs the program as its child and gives it, and
// everything it starts, the life of the kiosk that started the keeper.
#include <unistd.h>

#include "platform/process.hpp"

// Ended without exit handlers: nothing is left to flush, and whoever ends a bridge waits
// for the keeper's end.
int main(int argc, char** argv) { ::_exit(pictova::platform::run_keeper(argc, argv)); }
