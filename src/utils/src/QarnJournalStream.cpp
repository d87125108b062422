#include <qarn/QarnLogger.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

bool qarnIsJournalStream(int fileDescriptor) {
    // systemd sets "JOURNAL_STREAM=<device>:<inode>" for the stream that stdout and
    // stderr of a service are connected to.
    const char* value = getenv("JOURNAL_STREAM");
    if (!value) {
        return false;
    }
    uintmax_t device = 0;
    uintmax_t inode = 0;
    int consumed = 0;
    if (sscanf(value, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &consumed) != 2 ||
        value[consumed] != '\0') {
        return false;
    }
    struct stat st;
    if (fstat(fileDescriptor, &st) != 0) {
        return false;
    }
    return static_cast<uintmax_t>(st.st_dev) == device && static_cast<uintmax_t>(st.st_ino) == inode;
}
