// Tests of finding a server's login in a netrc file.
#include "netrc.h"
#include "runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

TEST(Netrc, Entries)
{
    struct {
        std::string text, host;
        bool found;
        std::string login, password;
    } cases[] = {
        // the machine entry, tokens on one line or many
        {"machine news.x login a password b\n", "news.x", true, "a", "b"},
        {"machine other\n login o password p\nmachine news.x\n\tlogin a\n\tpassword b\n", "news.x",
         true, "a", "b"},
        // host names match whatever their case
        {"machine NEWS.X login a password b", "news.x", true, "a", "b"},
        // default only when no machine entry matches, wherever it stands
        {"default login d password e\nmachine news.x login a password b", "news.x", true, "a", "b"},
        {"machine other login o password p\ndefault login d password e", "news.x", true, "d", "e"},
        // an entry for another host does not lend its fields
        {"machine other login o password p", "news.x", false, "", ""},
        // the first matching entry wins; account is read past
        {"machine news.x login a account z password b\nmachine news.x login c password d", "news.x",
         true, "a", "b"},
        {"", "news.x", false, "", ""},
    };
    for (auto &c : cases) {
        credentials cr;
        EXPECT_EQ(parsenetrc(c.text, c.host, cr), c.found) << c.text;
        EXPECT_EQ(cr.login, c.login) << c.text;
        EXPECT_EQ(cr.password, c.password) << c.text;
    }
}

TEST(Netrc, FileMustBePrivate)
{
    scratch s = makescratch();
    std::string path = s.dir + "/netrc", err;
    writefile(path, "machine news.x login a password b\n");
    setenv("NETRC", path.c_str(), 1);
    credentials cr;
    chmod(path.c_str(), 0600);
    EXPECT_TRUE(findnetrc("news.x", cr, err)) << err;
    EXPECT_EQ(cr.password, "b");
    for (mode_t mode : {0640, 0604, 0660}) {
        chmod(path.c_str(), mode);
        EXPECT_FALSE(findnetrc("news.x", cr, err)) << mode;
        EXPECT_EQ(err, path + " may be read by others than its owner; refusing it (chmod 600 " +
                           path + ")");
    }
    chmod(path.c_str(), 0600);
    EXPECT_FALSE(findnetrc("other", cr, err));
    EXPECT_EQ(err, "no entry for other in " + path);
    unsetenv("NETRC");
    removescratch(s);
}
