// Tests of finding a server's login in a netrc file, read as curl and Python read one.
#include "netrc.h"
#include "runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

static const std::string host = "news.example.net";

// A value as Python's repr() writes the plain ones of these files.
static std::string repr(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
    return out + "'";
}

// One fixture of netrc_test/ (as people keep the file), the login RNEWS takes from it
// for news.example.net, and what Python's netrc module and curl take from it.
struct netrcrow {
    const char *file;
    netrcfound found;
    std::string login, password, python, curl;
    bool haspassword = true;
};

static const std::string ada = "'ada' 's3cret'";
static const netrcrow rows[] = {
    // where both agree, RNEWS reads as they do
    {"comment-line", ENTRY, "ada", "new", "'ada' 'new'", "'ada' 'new'"},  // # to the line's end
    {"comment-after", ENTRY, "ada", "new", "'ada' 'new'", "'ada' 'new'"}, // also after a token
    {"macdef", ENTRY, "ada", "real", "'ada' 'real'", "'ada' 'real'"},     // a macro is skipped
    {"quoted", ENTRY, "ada lovelace", "my secret", "'ada lovelace' 'my secret'",
     "'ada lovelace' 'my secret'"}, // quotes hold blanks
    {"escaped", ENTRY, "ada", "a\"b\\c", "'ada' 'a\"b\\\\c'", "'ada' 'a\"b\\\\c'"}, // \" and \\ .
    {"spread", ENTRY, "ada", "s3cret", ada, ada},      // any white space, line ends too
    {"other-first", ENTRY, "ada", "s3cret", ada, ada}, // another machine lends nothing
    {"no-password", ENTRY, "ada", "", "'ada' ''", "'ada' ''", false}, // a login alone
    {"none", NOENTRY, "", "", "none", "none"},                        // no entry for the host
    // where they differ, the rule RNEWS(1) gives
    {"default-first", ENTRY, "ada", "s3cret", ada, "'dflt' 'dpw'"}, // the machine entry, as Python
    {"twice", ENTRY, "ada", "first", "'bob' 'second'", "'ada' 'first'"}, // the first, as curl
    {"case", ENTRY, "ada", "s3cret", "none", ada},                       // any case, as curl
    {"backslash", ENTRY, "ada", "back\\slash", "'ada' 'backslash'",
     "'ada' 'back\\\\slash'"}, // kept outside quotes, as curl
    {"escaped-newline", UNUSABLE, "ada", "a\nb", "'ada' 'anb'",
     "'ada' 'a\\nb'"}, // \n is a line feed, as curl, which no login may hold
};

struct Netrc : testing::Test {
    scratch s = makescratch();
    ~Netrc() override
    {
        unsetenv("NETRC");
        removescratch(s);
    }
    // A private copy of the fixture, as the user keeps it: mode 600.
    std::string copy(const char *file)
    {
        std::string path = s.dir + "/" + file;
        writefile(path, readfile(std::string(SOURCE_DIR) + "/src/rnews/netrc_test/" + file));
        chmod(path.c_str(), 0600);
        return path;
    }
};

TEST_F(Netrc, Files)
{
    for (const netrcrow &r : rows) {
        SCOPED_TRACE(r.file);
        std::string path = copy(r.file), err;
        setenv("NETRC", path.c_str(), 1);
        credentials cr;
        EXPECT_EQ(findnetrc(host, cr, err), r.found) << err;
        if (r.found == NOENTRY)
            continue;
        EXPECT_EQ(cr.login, r.login);
        EXPECT_EQ(cr.password, r.password);
        EXPECT_EQ(cr.haspassword, r.haspassword);
        EXPECT_EQ(cr.entry,
                  "machine " +
                      std::string(r.file == std::string("case") ? "NEWS.Example.NET" : host) +
                      " in " + path);
        if (r.found == UNUSABLE) {
            EXPECT_EQ(err, "the entry machine " + host + " in " + path +
                               " holds a line break or a NUL byte in its login or password; it "
                               "is not used");
        }
    }
}

TEST_F(Netrc, FilesAsCurlAndPythonReadThem)
{
    if (system("curl --version >/dev/null 2>&1") != 0 || access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "curl or python3 is not installed";
    for (const netrcrow &r : rows) {
        SCOPED_TRACE(r.file);
        std::string path = copy(r.file), out = s.dir + "/peers";
        ASSERT_EQ(system(("/usr/bin/python3 " SOURCE_DIR "/tests/netrcpeers.py " + path + " " +
                          host + " > " + out + " 2>&1")
                             .c_str()),
                  0);
        EXPECT_EQ(readfile(out), "python " + r.python + "\ncurl " + r.curl + "\n");
        // where the two agree, so does RNEWS
        if (r.python == r.curl && r.found == ENTRY) {
            EXPECT_EQ(r.python, repr(r.login) + " " + repr(r.password));
        }
    }
}

TEST_F(Netrc, DefaultEntry)
{
    // The default entry serves a host no machine entry names, wherever it stands.
    credentials cr;
    EXPECT_EQ(parsenetrc("machine other login o password p\ndefault login d password e", host, cr),
              ENTRY);
    EXPECT_EQ(cr.login, "d");
    EXPECT_EQ(cr.entry, "default");
}

TEST_F(Netrc, FileMustBePrivate)
{
    std::string path = copy("other-first"), err;
    setenv("NETRC", path.c_str(), 1);
    credentials cr;
    EXPECT_EQ(findnetrc(host, cr, err), ENTRY) << err;
    struct {
        mode_t mode;
        const char *shown, *bits;
    } modes[] = {{0640, "0640", "040"}, {0604, "0604", "004"}, {0620, "0620", "020"}};
    for (auto &m : modes) {
        chmod(path.c_str(), m.mode);
        EXPECT_EQ(findnetrc(host, cr, err), NOENTRY) << m.shown;
        EXPECT_EQ(err, path + " has mode " + m.shown +
                           ", which lets others than its owner at it (the bits " + m.bits +
                           "); refusing it (chmod 600 " + path + ")");
    }
    chmod(path.c_str(), 0600);
    EXPECT_EQ(findnetrc("other", cr, err), NOENTRY);
    EXPECT_EQ(err, "no entry for other in " + path);
    if (geteuid() == 0) {
        // one that another user owns is refused for its owner, mode 600 or not
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        EXPECT_EQ(findnetrc(host, cr, err), NOENTRY);
        EXPECT_EQ(err, path + " is owned by another user (uid 65534), who may read and change it; "
                              "refusing it");
    }
}

TEST_F(Netrc, PasswordsBlanked)
{
    std::string path = copy("quoted"), err;
    setenv("NETRC", path.c_str(), 1);
    credentials cr;
    ASSERT_EQ(findnetrc(host, cr, err), ENTRY);
    EXPECT_EQ(blanked("481 no login for ada with password my secret, my secret!"),
              "481 no login for ada with password ********, ********!");
}
