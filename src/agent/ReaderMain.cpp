// The `quorvin-reader` executable: one reader process, started by the
// agent's ReaderPool with its socket and shared memory file at 3 and 4.
#include "platform/ReaderProcess.h"

int main() { quorvin::runReaderProcess(3, 4); }
