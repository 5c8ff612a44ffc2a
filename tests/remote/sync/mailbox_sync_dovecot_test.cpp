// The synchroniser against a real Dovecot: first copy, nothing new, new mail,
// expunge, a changed UIDVALIDITY and a cancelled-then-resumed copy.
#include <gtest/gtest.h>
