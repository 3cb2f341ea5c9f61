#ifndef VASK_SRVDBASE_USERS_H
#define VASK_SRVDBASE_USERS_H

// The users a server keeps besides its access lists: the followers of each module
// (<module>/followers.csv under the server home) and the administrators ("admins.csv"),
// the only users that may stop, re-initialise or reset the server remotely.

// Followers. Each returns 0 or a code: 86 unknown module, 74 out of memory.
int getFollowersFromFile(const char* module);
// Rewrites the module's followers file: 38 while system logging is off, 21 when it cannot be
// written.
int writeFollowersToFile(const char* module);
// 135 already recorded, 152 no follower list; "ENSEQM" and "GRPEQM" record none.
int addFollower(const char* module, const char* user, int length);
// 152 no list or an empty one, 181 not recorded.
int rmvFollower(const char* module, const char* user);
// Copies the module's first followers (64 characters each, at most capacity): their number,
// or -86 for an unknown module.
int GetFollowers(const char* module, char (*names)[64], int capacity);
// TRUE makes addFollower and rmvFollower do nothing.
void SetIgnoreFollowers(int flag);
// Console listing of the named module's followers (the first module when none): 86 without.
int dumpFollowerList(const char* module);

// Administrators. getAdmins loads "admins.csv": 0, 13 no "USERS" or "USERNAME" column, 42 no
// file, 74, or the negative of the line counter's code.
int getAdmins();
// TRUE (-1) while no administrators file exists, or when user (16 characters, any case) is
// one of them.
int isAdmin(const char* user);
// isAdmin, FALSE for no name; a refused user is logged.
int AssertIsAdministrator(const char* user);
// The administrators "admins.csv" registered (0 without the file).
int numAdministrators();
// Copies the first administrators (16 characters each, at most capacity): their number.
int GetAdministrators(char (*names)[16], int capacity);
int dumpRegisteredAdmins();

#endif
