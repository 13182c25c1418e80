/* Compiles the shared record header as plain C: its layout checks run here. */
#include "bpf/vexa_records.h"

int vexa_records_c_check(void);
int vexa_records_c_check(void) { return (int)sizeof(sec_event_t); }
