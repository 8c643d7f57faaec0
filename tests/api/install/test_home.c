/* Keeps the program's log files out of the real home: the library looks the home up in the
 * password database, and this definition answers with $QEP_TEST_HOME. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

int getpwuid_r(uid_t uid, struct passwd* pwd, char* buf, size_t buflen, struct passwd** result)
{
    const char* home = getenv("QEP_TEST_HOME");
    size_t n;
    *result = NULL;
    if (home == NULL) return ENOENT;
    n = strlen(home);
    if (buflen < n + 1) return ERANGE;
    memset(pwd, 0, sizeof(*pwd));
    memcpy(buf, home, n + 1);
    pwd->pw_dir = buf;
    pwd->pw_name = buf + n;
    pwd->pw_uid = uid;
    *result = pwd;
    return 0;
}
