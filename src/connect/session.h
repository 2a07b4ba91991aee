// A posting session of rnews-connect's: connecting, TLS and a login where wanted, and
// one article at a time, with STAT first where a copy may be on the server already.
#pragma once

#include "nntp.h"
#include "rnews/netrc.h"
#include "rnews/request.h"

#include <string>

// Where a session stands between exchanges. Every sender checks it: a command goes only
// on a ready session, an article only on one primed for it.
enum sessionstate {
    READY, // the server waits for a command
    // The server answered a POST 340 and waits for its article: a command, QUIT too,
    // would be taken for the text. So is the POST for the next article that went with
    // this one's text (RFC 3977 3.5 lets POST end a pipeline): such a session takes
    // that article at once, or ends without QUIT.
    PRIMED,
    // A POST waits for an article that will not come, or its answer never came: nothing
    // more goes on the session, which ends by closing.
    STRANDED,
};

// One exchange with the server, and the last reply line it gave.
struct session {
    server srv;
    conn c;
    std::string name, line, err;
    bool loggedin = false; // RFC 4643 allows one successful AUTHINFO a session
    bool sent = false;     // some of the article's text went to the server
    sessionstate state = READY;
    // The netrc's entry for the server, read once before the server says a word, so
    // that no text of the server's quoting its password is ever shown as it stands.
    netrcfound netrc = NOENTRY;
    credentials cr;
    std::string netrcerr;
};

// Points a session, not yet connected, at the server t names.
void aim(session &s, const target &t);

// Connects (with TLS from the start for nntps://), takes the greeting and sends MODE
// READER. A 201 greeting is not final: posting may be allowed after a login.
int greet(session &s);

// Makes a greeted session ready to post: MODE READER's reply, STARTTLS where wanted, and
// a login where the netrc has one for the server and it would not go in the clear.
int ready(session &s);

// One article on a ready session, as RNEWS's exit status: POST, with STAT before it where
// a copy may be on the server already (stat), or under the id an earlier release gave
// it (earlier), then the article and its reply. Where another article will follow
// (more), the next POST goes in the same write as this one's text, and the session is
// left primed for it where the server answered it 340.
int offer(session &s, const std::string &text, const std::string &id, bool stat,
          const std::string &earlier = "", bool more = false);

// Greets, makes ready and sends POST, and gives EX_OK where the server answers 340: a
// check of the setup that posts nothing, the session left primed for an article that
// will not come.
int wouldpost(session &s);

// Ends the session: with QUIT where it is ready for one (RFC 3977 5.4), whose reply
// would tell nothing more and is not waited for; by closing alone otherwise.
void quit(session &s);
