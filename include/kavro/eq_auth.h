#ifndef KAVRO_EQ_AUTH_H
#define KAVRO_EQ_AUTH_H

#include <cstdint>
#include <string>

struct __auth;   // libtirpc's AUTH

namespace kavro {

// Where the supplementary groups of the RPC credential come from.
enum class CredentialSource : int {
    local = 0,       // the local group database
    directory = 1,   // group entries of an LDAP directory that list their members
};

// The AUTH_UNIX machine name: "<facility> host procname,pid" with the process name cut to
// 15 characters; when that is longer than 255 characters the process name, then the
// process id are left out, and at last "<facility>" alone is cut to 255.
std::string credential_machine_name(const std::string& facility, const std::string& host,
                                    const std::string& process_name, long pid);

} // namespace kavro

// A new AUTH_UNIX credential for the calling process, owned by the caller: the machine name
// above, the effective uid and gid, and at most 16 supplementary groups without the
// effective gid. The groups come from the directory named by KAVROCREDC when the directory
// settings are available, else from the local group database. Null, after a diagnostic
// line, when the host name, the user's account or the user's groups cannot be found.
//
// Directory settings are read at run time from the file named by KAVROCREDC_SETTINGS,
// which must be a regular file owned by the effective user (or root) that neither group
// nor others may read or write. Lines "binddn=...", "bindpw=..." and "groupbase=..." give
// the service account, its password and the base of the group entries; blank lines and
// lines starting with '#' are skipped. Their values are never printed.
__auth* authkavro_create_default();

// Writes at most max group ids of user into groups; the number written, 0 when none could
// be found or on failure. The local database lists gid as well.
int authkavro_groups(const char* user, unsigned gid, int max, unsigned* groups,
                     kavro::CredentialSource source, const char* ldaphost);

// Capacity of the group buffer of authkavro_create_default: 1024.
int authkavro_max_groups();

// host without leading whitespace, prefixed with "ldap://" unless it has that prefix.
std::string authkavro_ldaphost(const char* host);

// The gidNumber values of the group entries (one level below the group base) that list
// user as a member; at most max. The number written (0 when the search fails or finds
// nothing), -1 when no connection handle could be made, -2 when the bind failed (also
// when the directory settings are missing).
int get_ldap_groups(const char* uri, const char* user, unsigned* groups, int max);

#endif
