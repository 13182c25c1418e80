// Compiles the shared record header and the skeletons as C++: the header's
// layout checks run here, and a skeleton that stops compiling as C++ fails
// the build here rather than in the loader.
#include "bpf/vexa_records.h"
#include "enforcer_file.skel.h"
#include "enforcer_ransomware.skel.h"
#include "system_monitor.skel.h"

int vexa_records_cpp_check();
int vexa_records_cpp_check() { return static_cast<int>(sizeof(proc_value)); }
