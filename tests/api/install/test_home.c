/* Keeps the program's log files out of the real home: the library looks the home up in the
 * password database, and this definition answers with $QEP_TEST_HOME. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* Exported: the project builds with hidden visibility by default, and a preloaded library
 * answers only with what it exports. */
__attribute__((visibility("default"))) int getpwuid_r(uid_t uid, struct passwd* pwd, char* buf, size_t buflen,
                                                      struct passwd** result)
{
    const char* home = getenv("QEP_TEST_HOME");
    size_t n;
    *result = NULL;
    if (home == NULL) return ENOENT;
    n = strlen(home);
    if (buflen < n + 5) return ERANGE;
    memset(pwd, 0, sizeof(*pwd));
    memcpy(buf, home, n + 1);
    memcpy(buf + n + 1, "qep", 4);
    pwd->pw_dir = buf;
    pwd->pw_name = buf + n + 1;
    /* Every text field is a string: callers such as Node's os.userInfo() read them all. */
    pwd->pw_passwd = buf + n;
    pwd->pw_gecos = buf + n;
    pwd->pw_shell = buf + n;
    pwd->pw_uid = uid;
    pwd->pw_gid = getgid();
    *result = pwd;
    return 0;
}
