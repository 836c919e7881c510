/* Stand-ins for the Firebird client library, for what a real server cannot show.
 *   FAKE_ATTACH_FAILS: the attachment fails with an error that has no text at all.
 *   otherwise: the attachment succeeds, but the library lacks the query entry points. */
#include <stdint.h>
#include <string.h>

typedef intptr_t ISC_STATUS;
typedef unsigned int FB_API_HANDLE;

ISC_STATUS isc_attach_database(ISC_STATUS* status, short len, const char* name, FB_API_HANDLE* db, short dpb_len,
                               const char* dpb) {
    (void)len; (void)name; (void)dpb_len; (void)dpb;
    memset(status, 0, 20 * sizeof(ISC_STATUS));
#ifdef FAKE_ATTACH_FAILS
    status[0] = 1;
    status[1] = 335544721; /* network error */
    return status[1];
#else
    *db = 7;
    status[0] = 1;
    return 0;
#endif
}

ISC_STATUS isc_detach_database(ISC_STATUS* status, FB_API_HANDLE* db) {
    status[0] = 1;
    status[1] = 0;
    *db = 0;
    return 0;
}

int isc_sqlcode(const ISC_STATUS* status) {
    (void)status;
    return -902;
}

int fb_interpret(char* buf, unsigned size, const ISC_STATUS** vector) {
    (void)vector;
    if (size) buf[0] = 0;
    return 0;
}
