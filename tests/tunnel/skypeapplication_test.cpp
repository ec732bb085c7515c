// The Skype application: its stream list from STREAMS, SENDING and RECEIVED,
// the CONNECT and READ replies, the lamps.
#include "tunnelharness.h"

#include "tunnel/skypeapplication.h"

#include <ostream>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

class SkypeApplicationTest : public TunnelTest {
protected:
    // "user:id" of every slot in order ("-" for an empty one).
    std::string slots(int channel)
    {
        // Builds the text slot by slot, so a null slot shows as "-" and an erased vector gives "".
        // This is how the tests tell a kept empty slot apart from a cleared list.
        std::string text;
        for (QK_SKYPESTREAM* stream : app(channel).streams) {
            if (!text.empty())
                text += " ";
            text += stream == nullptr ? std::string("-") : std::string(stream->user) + ":" +
                                                               std::to_string(stream->streamId);
        }
        return text;
    }
    // Only the Skype STREAM lines are kept, so other log output does not break the whole-vector
    // comparisons.
    std::vector<std::string> streamLog() const { return logLinesContaining("Skype STREAM"); }
    static std::string line(const char* what, const char* label, const std::string& user, int id)
    {
        return std::string("EV:") + label + "用 Skype STREAM は " + user + " と　ID=" + std::to_string(id) + " " +
               what;
    }
    // Builds the refusal command sent to Skype. For channel 1 with bob and id 6 it gives "ALTER
    // APPLICATION " plus kApps[1] plus " DISCONNECT bob:6".
    static std::string disconnect(int channel, const std::string& user, int id)
    {
        return "ALTER APPLICATION " + std::string(kApps[channel]) + " DISCONNECT " + user + ":" +
               std::to_string(id);
    }
};

// Server mode is the fixture's default here. Each STREAMS list is compared with the streams
// already held, and only the differences act.
TEST_F(SkypeApplicationTest, ServerAcceptsManyStreamsAndReusesEmptySlots)
{
    setContacts("alice, bob, carol");
    appNotify(1, "STREAMS alice:5");
    EXPECT_EQ(slots(1), "alice:5");
    // After the first accepted stream the application is in the stream-created state, and the
    // listeners have been told once.
    EXPECT_EQ(app(1).state, APPLICATION_STREAM_CREATED);
    EXPECT_EQ(hub.streamChanges, 1);
    EXPECT_EQ(streamLog(), Strings{line("で接続", "設定１", "alice", 5)});
    // The new stream takes its tag, application name and forwarding target from the channel, and
    // it is given a TCP manager.
    EXPECT_STREQ(app(1).streams[0]->tag, "QK_SKYPESTREAM");
    EXPECT_STREQ(app(1).streams[0]->appName, kApps[1]);
    EXPECT_EQ(app(1).streams[0]->forwardPort, 80);
    EXPECT_STREQ(app(1).streams[0]->forwardHost, "127.0.0.1");
    ASSERT_NE(app(1).streams[0]->tcpManager, nullptr);

    // The same list again changes nothing, logs nothing, tells nobody.
    appNotify(1, "STREAMS alice:5");
    EXPECT_EQ(slots(1), "alice:5");
    EXPECT_EQ(hub.streamChanges, 1);
    EXPECT_EQ(streamLog().size(), 1u);
    // Accepting a listed stream sends no command back to Skype.
    EXPECT_TRUE(takeCommands().empty());

    appNotify(1, "STREAMS alice:5 bob:6");
    EXPECT_EQ(slots(1), "alice:5 bob:6");
    EXPECT_EQ(hub.streamChanges, 2);

    // alice's stream goes: closed, logged, its slot left empty, one notice.
    hub.logLines.clear();
    appNotify(1, "STREAMS bob:6");
    EXPECT_EQ(slots(1), "- bob:6");
    EXPECT_EQ(hub.streamChanges, 3);
    EXPECT_EQ(streamLog(), Strings{line("を切断", "設定１", "alice", 5)});
    // The model still reports a stream, because bob's stream remains.
    EXPECT_EQ(a2a->hasStream(), 1);

    // carol's stream takes the empty slot.
    appNotify(1, "STREAMS bob:6,carol:7");
    // Carol's stream fills the first empty slot, ahead of bob's, even though she comes later in
    // the list.
    EXPECT_EQ(slots(1), "carol:7 bob:6");
    EXPECT_EQ(hub.streamChanges, 4);
    EXPECT_TRUE(takeCommands().empty());
}

TEST_F(SkypeApplicationTest, ClientKeepsOneSlotAndRefusesTheReplacingStream)
{
    // An appMode of 1 makes the channels act as a client, which holds at most one slot.
    settings->appMode = 1;
    setContacts("alice, bob");
    appNotify(2, "STREAMS alice:5");
    EXPECT_EQ(slots(2), "alice:5");

    // Any new entry is refused while the list holds a slot, the same contact's too.
    hub.logLines.clear();
    appNotify(2, "STREAMS alice:5 bob:6");
    // A refusal is one DISCONNECT command plus one refusal log line, and the slot list is
    // unchanged.
    EXPECT_EQ(takeCommands(), Strings{disconnect(2, "bob", 6)});
    EXPECT_EQ(streamLog(), Strings{line("を切断(拒否）", "設定２", "bob", 6)});

    // Replaced in one list: the new one is refused first, then the old one goes.
    hub.logLines.clear();
    int changes = hub.streamChanges;
    // alice:6 is new and alice:5 is gone. The log order shows the new entry is refused before the
    // old stream is closed.
    appNotify(2, "STREAMS alice:6");
    EXPECT_EQ(takeCommands(), Strings{disconnect(2, "alice", 6)});
    EXPECT_EQ(streamLog(),
              (Strings{line("を切断(拒否）", "設定２", "alice", 6), line("を切断", "設定２", "alice", 5)}));
    // The closed stream leaves its slot as a null entry; the vector does not shrink.
    EXPECT_EQ(slots(2), "-");
    // Only the close counts as a change; the refusal does not notify the listeners.
    EXPECT_EQ(hub.streamChanges, changes + 1);

    // The empty slot keeps refusing until an empty STREAMS list erases it.
    appNotify(2, "STREAMS alice:7");
    EXPECT_EQ(takeCommands(), Strings{disconnect(2, "alice", 7)});
    // The model still reports a stream while the null slot is in the vector.
    EXPECT_EQ(a2a->hasStream(), 1);
    // Only an empty list erases the slots, drops the state back to created and lets the model
    // report no stream.
    appNotify(2, "STREAMS");
    EXPECT_EQ(slots(2), "");
    EXPECT_EQ(app(2).state, APPLICATION_CREATED);
    EXPECT_EQ(a2a->hasStream(), 0);
    appNotify(2, "STREAMS alice:8");
    EXPECT_EQ(slots(2), "alice:8");
    EXPECT_TRUE(takeCommands().empty());
}

// "STREAMS alice:first ... alice:last"
std::string streamsList(int first, int last)
{
    // For example, (1, 3) gives "STREAMS alice:1 alice:2 alice:3".
    std::string list = "STREAMS";
    for (int id = first; id <= last; ++id)
        list += " alice:" + std::to_string(id);
    return list;
}

TEST_F(SkypeApplicationTest, ServerHoldsAtMostTheBoundAndRefusesTheRest)
{
    const int bound = static_cast<int>(APPLICATION_MAX_STREAMS);
    setContacts("alice, bob");
    // Entries are taken in list order until the bound is reached. Each later entry is refused with
    // its own DISCONNECT, and the last accepted id equals the bound.
    appNotify(1, streamsList(1, bound + 3));
    EXPECT_EQ(a2a->applications[1].streams.size(), static_cast<size_t>(bound));
    EXPECT_EQ(app(1).streams.back()->streamId, bound);
    EXPECT_EQ(takeCommands(), (Strings{disconnect(1, "alice", bound + 1), disconnect(1, "alice", bound + 2),
                                       disconnect(1, "alice", bound + 3)}));
    // One change per accepted stream. The refusals add none.
    EXPECT_EQ(hub.streamChanges, bound);
    // One line for the refusals, naming the bound, the first refused stream and how many.
    Strings refusals = logLinesContaining("上限");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0], "EV:設定１用 Skype STREAM は上限の" + std::to_string(bound) + "本に達したため alice と　ID=" +
                               std::to_string(bound + 1) + " を含む3本を切断(拒否）");
    EXPECT_EQ(logLinesContaining("で接続").size(), static_cast<size_t>(bound));

    // Listed again: told once already, nothing created.
    hub.logLines.clear();
    // The refused entries are remembered while Skype keeps listing them, so the repeated list
    // sends no new DISCONNECT and writes no new line.
    appNotify(1, streamsList(1, bound + 3));
    EXPECT_TRUE(takeCommands().empty());
    EXPECT_TRUE(logLinesContaining("上限").empty());
    EXPECT_EQ(hub.streamChanges, bound);

    // A stream that the same list no longer names makes room for a new one.
    hub.logLines.clear();
    // The list drops alice:1 and adds bob:9 and the first refused id. The new stream is placed
    // before alice:1 is closed, so the vector grows by one and keeps a null slot at the front. The
    // still-listed refused id is not taken.
    appNotify(1, streamsList(2, bound) + " bob:9 alice:" + std::to_string(bound + 1));
    ASSERT_EQ(app(1).streams.size(), static_cast<size_t>(bound + 1));
    EXPECT_EQ(app(1).streams.front(), nullptr);   // alice:1, closed after the new one was placed
    EXPECT_STREQ(app(1).streams.back()->user, "bob");
    EXPECT_TRUE(takeCommands().empty());   // alice:65 was refused once
    EXPECT_TRUE(logLinesContaining("上限").empty());
    EXPECT_EQ(logLinesContaining("を切断").size(), 1u);   // alice:1 closed

    // Once Skype no longer lists a refused stream, the same name and id is a new stream.
    appNotify(1, streamsList(2, bound) + " bob:9");
    appNotify(1, streamsList(2, bound) + " bob:9 alice:" + std::to_string(bound + 1));
    EXPECT_EQ(takeCommands(), Strings{disconnect(1, "alice", bound + 1)});
}

TEST_F(SkypeApplicationTest, RefusalsBeyondTheBoundInAFloodAreWrittenOnceASecond)
{
    const int bound = static_cast<int>(APPLICATION_MAX_STREAMS);
    setContacts("alice");
    // Builds the summary refusal line from the first refused id and the count of refusals.
    auto boundLine = [&](int first, int count) {
        return "EV:設定１用 Skype STREAM は上限の" + std::to_string(bound) + "本に達したため alice と　ID=" +
               std::to_string(first) + " を含む" + std::to_string(count) + "本を切断(拒否）";
    };
    // The first refusals are written at once; those of the lists that
    // follow within the second wait for its end, summed.
    appNotify(1, streamsList(1, bound + 1));
    EXPECT_EQ(logLinesContaining("上限"), Strings{boundLine(bound + 1, 1)});
    for (int last = bound + 2; last <= bound + 40; ++last)
        appNotify(1, streamsList(1, last));
    EXPECT_EQ(takeCommands().size(), 40u);
    EXPECT_EQ(logLinesContaining("上限").size(), 1u);
    // A tick of the traffic timer ends the second and writes the held refusals as one line. It
    // names the first held id, bound+2, and the count, 39.
    QK_A2AMODEL::trafficTimerProc(nullptr, 0, 0, 0);
    EXPECT_EQ(logLinesContaining("上限"), (Strings{boundLine(bound + 1, 1), boundLine(bound + 2, 39)}));

    // A second with none: the next refusal is written at once again.
    hub.logLines.clear();
    // Two ticks with no refusal between them clear the hold, so the next refusal is logged at
    // once.
    QK_A2AMODEL::trafficTimerProc(nullptr, 0, 0, 0);
    QK_A2AMODEL::trafficTimerProc(nullptr, 0, 0, 0);
    EXPECT_TRUE(logLinesContaining("上限").empty());
    appNotify(1, streamsList(1, bound + 41));
    EXPECT_EQ(logLinesContaining("上限"), Strings{boundLine(bound + 41, 1)});
}

TEST_F(SkypeApplicationTest, StreamsListFarBeyondTheBoundKeepsTheAcceptedStreamsWorking)
{
    const int bound = static_cast<int>(APPLICATION_MAX_STREAMS);
    setContacts("alice");
    // Ten thousand entries: the bound is accepted and every other entry is refused, yet the
    // summary still stays on one line.
    appNotify(1, streamsList(1, 10000));
    ASSERT_EQ(app(1).streams.size(), static_cast<size_t>(bound));
    EXPECT_EQ(takeCommands().size(), static_cast<size_t>(10000 - bound));
    Strings refusals = logLinesContaining("上限");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find("を含む" + std::to_string(10000 - bound) + "本を切断(拒否）"), std::string::npos)
        << refusals[0];

    // The accepted streams read and send as before.
    QK_SKYPESTREAM* first = app(1).streams.front();
    QK_SKYPESTREAM* last = app(1).streams.back();
    // A READ reply carrying a KIND_NULL packet advances the receive sequence of the stream it
    // names to 1. Both the first and the last accepted stream still take their replies.
    readReply(1, "alice", first->streamId, makePacket(KIND_NULL, 0, 0, 0));
    readReply(1, "alice", last->streamId, makePacket(KIND_NULL, 0, 0, 0));
    EXPECT_EQ(first->recvSeq, 1u);
    EXPECT_EQ(last->recvSeq, 1u);
    // A keep-alive goes out as exactly one write, with the stream's id and a KIND_NULL header.
    EXPECT_EQ(last->sendKeepAlive(), 1);
    std::vector<SentPacket> writes = takeWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].id, last->streamId);
    EXPECT_EQ(writes[0].header.kind, KIND_NULL);

    // An empty list closes them all; the next list is taken again up to the bound.
    appNotify(1, "STREAMS");
    EXPECT_TRUE(app(1).streams.empty());
    // This list has bound+1 entries. After the empty list cleared everything, all but the last are
    // accepted again.
    appNotify(1, streamsList(20001, 20001 + bound));
    EXPECT_EQ(app(1).streams.size(), static_cast<size_t>(bound));
    EXPECT_EQ(takeCommands(), Strings{disconnect(1, "alice", 20001 + bound)});
}

TEST_F(SkypeApplicationTest, ServerWithoutMultipleStreamsKeepsOneSlot)
{
    // With multipleStreams at 0 the server acts like a client: the first entry takes the only slot
    // and the rest are refused.
    settings->multipleStreams = 0;
    setContacts("alice, bob");
    appNotify(1, "STREAMS alice:5 bob:6");
    EXPECT_EQ(slots(1), "alice:5");
    EXPECT_EQ(takeCommands(), Strings{disconnect(1, "bob", 6)});
}

// One row of the accept table: the mode, the contacts to load, the contact to select, the listed
// user, and whether that user's stream is accepted.
struct AcceptCase {
    const char* name;
    int acceptMode;
    const char* contacts;   // null: no USERS list
    const char* select;     // contact to select, or null
    const char* entry;
    bool accepted;
};

// Prints a row by its name, so a failing parameter is reported readably.
void PrintTo(const AcceptCase& c, std::ostream* out)
{
    *out << c.name;
}

class AcceptRules : public SkypeApplicationTest, public testing::WithParamInterface<AcceptCase> {};

TEST_P(AcceptRules, DecideWhoseStreamIsTaken)
{
    const AcceptCase& c = GetParam();
    settings->acceptMode = c.acceptMode;
    if (c.contacts != nullptr)
        setContacts(c.contacts);
    if (c.select != nullptr)
        contacts->selectUser(c.select);
    // Each row lists one entry with id 9 on channel 3.
    appNotify(3, std::string("STREAMS ") + c.entry + ":9");
    if (c.accepted) {
        EXPECT_EQ(slots(3), std::string(c.entry) + ":9");
        EXPECT_TRUE(takeCommands().empty());
    } else {
        // A refused entry creates no slot, so the list is "" and not "-".
        EXPECT_EQ(slots(3), "");
        EXPECT_EQ(takeCommands(), Strings{disconnect(3, c.entry, 9)});
        EXPECT_EQ(streamLog(), Strings{line("を切断(拒否）", "設定３", c.entry, 9)});
    }
}

// In mode 1 any listed contact is accepted. In mode 0 only the selected contact is accepted, and
// the first contact counts as selected until another is picked. Without a contact list nobody is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Modes, AcceptRules,
    testing::Values(AcceptCase{"AnyListedContact", 1, "alice, bob", nullptr, "bob", true},
                    AcceptCase{"UnlistedContact", 1, "alice, bob", nullptr, "mallory", false},
                    AcceptCase{"EmptyContactList", 1, nullptr, nullptr, "alice", false},
                    AcceptCase{"SelectedContact", 0, "alice, bob", "bob", "bob", true},
                    AcceptCase{"FirstIsSelectedAtStart", 0, "alice, bob", nullptr, "alice", true},
                    AcceptCase{"ListedButNotSelected", 0, "alice, bob", nullptr, "bob", false},
                    AcceptCase{"SelectedModeEmptyList", 0, nullptr, nullptr, "alice", false}),
    [](const testing::TestParamInfo<AcceptCase>& param) { return std::string(param.param.name); });

TEST_F(SkypeApplicationTest, DisabledChannelRefusesNewStreamsAndKeepsItsOwn)
{
    setContacts("alice, bob");
    appNotify(4, "STREAMS alice:5");
    // Disabling the channel after alice's stream was accepted keeps that stream, but refuses the
    // new entry.
    settings->enabled[4] = 0;
    appNotify(4, "STREAMS alice:5 bob:6");
    EXPECT_EQ(slots(4), "alice:5");
    EXPECT_EQ(takeCommands(), Strings{disconnect(4, "bob", 6)});
    // Any value but 1 counts as disabled here.
    settings->enabled[4] = 2;
    appNotify(4, "STREAMS alice:5 bob:7");
    EXPECT_EQ(takeCommands(), Strings{disconnect(4, "bob", 7)});
}

TEST_F(SkypeApplicationTest, MalformedStreamsListIsDroppedWhole)
{
    setContacts("alice, bob");
    // Carol is not a contact. Her refusal's DISCONNECT is taken here so it does not leak into the
    // later checks.
    appNotify(1, "STREAMS carol:3");   // refused, so it never gets an object
    takeCommands();
    appNotify(1, "STREAMS alice:4");
    int changes = hub.streamChanges;
    hub.logLines.clear();
    // The cases are a trailing space, an entry without a colon, a trailing comma, and a bad entry
    // after a valid one. Each list is ignored whole, so alice:4 stays and nothing is closed,
    // refused or logged.
    for (const char* list : {"STREAMS alice:5 ", "STREAMS alice:5 bob", "STREAMS bob:6,", "STREAMS alice:4 bob"}) {
        appNotify(1, list);
        EXPECT_EQ(slots(1), "alice:4") << list;
        EXPECT_TRUE(takeCommands().empty()) << list;
    }
    EXPECT_EQ(hub.streamChanges, changes);
    EXPECT_TRUE(streamLog().empty());
}

TEST_F(SkypeApplicationTest, EmptyStreamsListClosesEverythingAndTellsTheListeners)
{
    setContacts("alice, bob");
    // With no stream at all.
    appNotify(0, "STREAMS");
    EXPECT_EQ(app(0).state, APPLICATION_CREATED);
    EXPECT_EQ(hub.streamChanges, 1);

    appNotify(1, "STREAMS alice:5 bob:6");
    appNotify(1, "STREAMS bob:6");
    hub.logLines.clear();
    int changes = hub.streamChanges;
    // A list of only spaces counts as empty. By contrast, a space after an entry makes the list
    // malformed.
    appNotify(1, "STREAMS   ");
    EXPECT_TRUE(app(1).streams.empty());
    EXPECT_EQ(app(1).state, APPLICATION_CREATED);
    EXPECT_EQ(hub.streamChanges, changes + 1);
    EXPECT_EQ(streamLog(), Strings{line("を切断", "設定１", "bob", 6)});
    EXPECT_TRUE(takeCommands().empty());
}

TEST_F(SkypeApplicationTest, SendingWithEntriesChangesNothingAndEmptySendingMakesAllReady)
{
    setContacts("alice, bob");
    appNotify(1, "STREAMS alice:5 bob:6");
    // The flags are cleared first so that the test can see which notice sets them.
    for (QK_SKYPESTREAM* stream : app(1).streams)
        stream->sendReady = 0;
    // A SENDING list with entries leaves the ready flags untouched, whether its entries are well
    // formed or not.
    for (const char* list : {"SENDING alice:5=100", "SENDING alice:5=100 bob:6=20", "SENDING alice5=1",
                             "SENDING alice:5"}) {
        appNotify(1, list);
        EXPECT_EQ(app(1).streams[0]->sendReady, 0) << list;
        EXPECT_EQ(app(1).streams[1]->sendReady, 0) << list;
    }
    // Only an empty SENDING list marks every stream of the channel ready to send.
    appNotify(1, "SENDING");
    EXPECT_EQ(app(1).streams[0]->sendReady, 1);
    EXPECT_EQ(app(1).streams[1]->sendReady, 1);
    EXPECT_TRUE(takeCommands().empty());
}

TEST_F(SkypeApplicationTest, ReceivedReadsTheFirstEntryOnly)
{
    struct Case {
        const char* list;
        const char* read;   // expected READ target, or null for none
    };
    const Case cases[] = {
        {"RECEIVED alice:5=100 bob:6=20", "alice:5"},
        {"RECEIVED bob:6=20, alice:5=100", "bob:6"},
        {"RECEIVED nobody:77=1", "nobody:77"},   // whether or not the stream is known
        {"RECEIVED alice:5", nullptr},            // no "="
        {"RECEIVED alice5=100", nullptr},         // no ":"
        {"RECEIVED alice:5=100 bob", nullptr},    // a later entry without ":"
        {"RECEIVED alice:5=100 bob:6", nullptr},  // a later entry without "="
        {"RECEIVED alice:5=100 ", nullptr},       // white space after the last entry
        {"RECEIVED", nullptr},
        {"RECEIVED  ", nullptr},
    };
    // A READ is sent for the first entry only when the whole list parses; the other entries are
    // never read. A well-formed entry is read even if no stream with that name and id exists.
    for (const Case& c : cases) {
        appNotify(2, c.list);
        Strings expected;
        if (c.read != nullptr)
            expected.push_back("ALTER APPLICATION " + std::string(kApps[2]) + " READ " + c.read);
        EXPECT_EQ(takeCommands(), expected) << c.list;
    }
}

TEST_F(SkypeApplicationTest, FormatErrorsTraceTheWholeNotificationText)
{
    struct Case {
        const char* text;
        const char* trace;
    };
    const Case cases[] = {
        {"STREAMS alice:5 bob", "QK_SKYPEAPPLICATION::application(STREAMS alice:5 bob)書式エラーユーザ名なし\n"},
        {"SENDING alice5=1", "QK_SKYPEAPPLICATION::application(SENDING alice5=1)書式エラーユーザ名なし\n"},
        {"SENDING alice:5", "QK_SKYPEAPPLICATION::application(SENDING alice:5)書式エラー IDなし\n"},
        {"RECEIVED alice5=1", "書式エラー:APPLICATION RECEIVED RECEIVED alice5=1\n"},
        {"RECEIVED alice:5", "書式エラー\n"},
    };
    for (const Case& c : cases) {
        // The message depends on the keyword, so the test only checks that the captured trace
        // contains the expected text.
        std::string output = captureTrace([&] { appNotify(1, c.text); });
        EXPECT_NE(output.find(c.trace), std::string::npos) << c.text << "\n" << output;
    }
}

TEST_F(SkypeApplicationTest, ConnectableReachesTheContactModel)
{
    setContacts("alice, bob, carol");
    // Only the contacts that are listed get the flag, only for channel 3, and an empty list clears
    // it again.
    appNotify(3, "CONNECTABLE bob carol");
    EXPECT_EQ(contacts->userList[0].connectable[3], 0);
    EXPECT_EQ(contacts->userList[1].connectable[3], 1);
    EXPECT_EQ(contacts->userList[2].connectable[3], 1);
    EXPECT_EQ(contacts->userList[1].connectable[2], 0);
    appNotify(3, "CONNECTABLE");
    EXPECT_EQ(contacts->userList[1].connectable[3], 0);
}

TEST_F(SkypeApplicationTest, OtherKeywordsChangeNothing)
{
    setContacts("alice");
    appNotify(1, "STREAMS alice:5");
    int changes = hub.streamChanges;
    // Unknown keywords, DATAGRAM and CONNECTING notices, and empty text leave the streams, changes
    // and commands as they were.
    for (const char* text : {"CONNECTING alice", "DATAGRAM alice:5 hello", "SOMETHING else", ""}) {
        appNotify(1, text);
        EXPECT_EQ(slots(1), "alice:5") << text;
    }
    EXPECT_EQ(hub.streamChanges, changes);
    EXPECT_TRUE(takeCommands().empty());
}

TEST_F(SkypeApplicationTest, ConnectPeerAndItsReply)
{
    setContacts("alice");
    // connectPeer returns 1 after sending CONNECT. It records both the target and the command text
    // it sent.
    EXPECT_EQ(app(1).connectPeer("alice"), 1);
    EXPECT_EQ(takeCommands(), Strings{"ALTER APPLICATION ZorvaneForHttp000 CONNECT alice"});
    EXPECT_STREQ(app(1).connectTarget, "alice");
    EXPECT_STREQ(app(1).commandText, "ALTER APPLICATION ZorvaneForHttp000 CONNECT alice");
    // When Skype echoes the command back, no stream is created and nothing more is sent.
    notify("ALTER APPLICATION ZorvaneForHttp000 CONNECT alice");
    EXPECT_TRUE(app(1).streams.empty());
    EXPECT_TRUE(takeCommands().empty());
}

TEST_F(SkypeApplicationTest, IsConnectedMatchesThePeerWhateverTheId)
{
    setContacts("alice, bob");
    appNotify(1, "STREAMS alice:5 bob:6");
    appNotify(1, "STREAMS bob:6");
    // alice's old slot is null and is skipped. isConnected matches on the user only, so a
    // different id still counts.
    EXPECT_EQ(app(1).isConnected("alice"), 0);   // an empty slot is skipped
    EXPECT_EQ(app(1).isConnected("bob"), 1);
    appNotify(1, "STREAMS bob:6 alice:99");
    EXPECT_EQ(app(1).isConnected("alice"), 1);
    EXPECT_EQ(app(2).isConnected("alice"), 0);
}

TEST_F(SkypeApplicationTest, ReadReplyIsTakenOnlyByItsStream)
{
    setContacts("alice");
    // openStream comes from the harness and gives a stream with the given user and id on the
    // channel.
    QK_SKYPESTREAM* one = openStream(1, "alice", 1);
    QK_SKYPESTREAM* twelve = openStream(1, "alice", 12);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(twelve, nullptr);
    // A reply reaches only the stream whose user and id it names, so id 12 leaves id 1 untouched.
    readReply(1, "alice", 12, makePacket(KIND_NULL, 0, 0, 0));
    EXPECT_EQ(one->recvSeq, 0u);
    EXPECT_EQ(twelve->recvSeq, 1u);
    readReply(1, "alice", 1, makePacket(KIND_NULL, 0, 0, 0));
    EXPECT_EQ(one->recvSeq, 1u);
    EXPECT_EQ(twelve->recvSeq, 1u);
    // Another channel's reply, and one for an unknown id, reach neither.
    readReply(2, "alice", 1, makePacket(KIND_NULL, 0, 0, 1));
    readReply(1, "alice", 2, makePacket(KIND_NULL, 0, 0, 1));
    notify("ALTER APPLICATION ZorvaneForHttp000 READ");
    EXPECT_EQ(one->recvSeq, 1u);
    EXPECT_EQ(twelve->recvSeq, 1u);
}

TEST_F(SkypeApplicationTest, LampsReadSocketStatesAndPeerWords)
{
    setContacts("alice, bob");
    QK_SKYPESTREAM* a = openStream(0, "alice", 1);
    QK_SKYPESTREAM* b = openStream(0, "bob", 2);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    QK_SKYPEAPPLICATION& ftp = app(0);
    // With no sockets and no peer words, every lamp reads 0.
    EXPECT_EQ(ftp.isMainLinkWaiting() + ftp.isMainLinkConnected() + ftp.isDataLinkWaiting() +
                  ftp.isDataLinkConnected() + ftp.isPeerMainLinkConnected() + ftp.isPeerDataLinkConnected(),
              0);
    // The lamps combine all streams of the channel. An accepting main socket on alice's stream
    // lights "main waiting", and a connected data-link socket on bob's stream lights "data
    // connected".
    fakeManager(a)->addMainSocket(21, SOCKET_STATE_ACCEPTING);
    fakeManager(b)->addDataLinkSocket(3000, SOCKET_STATE_CONNECTED);
    EXPECT_EQ(ftp.isMainLinkWaiting(), 1);
    EXPECT_EQ(ftp.isMainLinkConnected(), 0);
    EXPECT_EQ(ftp.isDataLinkWaiting(), 0);
    EXPECT_EQ(ftp.isDataLinkConnected(), 1);
    // A peer state of 2 counts as connected, whichever stream reports it.
    b->peerMainState = 2;
    EXPECT_EQ(ftp.isPeerMainLinkConnected(), 1);
    EXPECT_EQ(ftp.isPeerDataLinkConnected(), 0);
    a->peerDataLinkState = 2;
    EXPECT_EQ(ftp.isPeerDataLinkConnected(), 1);
    // The same socket moving to connected moves the lamp from waiting to connected.
    fakeManager(a)->mainSocket->state = SOCKET_STATE_CONNECTED;
    EXPECT_EQ(ftp.isMainLinkWaiting(), 0);
    EXPECT_EQ(ftp.isMainLinkConnected(), 1);
}

TEST_F(SkypeApplicationTest, FtpChannelStreamGetsTheFtpManagerOnPort21)
{
    // The stream keeps the configured local port, while the FTP manager on channel 0 is still
    // bound to port 21.
    settings->localPort[0] = 2121;
    setContacts("alice");
    appNotify(0, "STREAMS alice:5");
    ASSERT_EQ(app(0).streams.size(), 1u);
    QK_SKYPESTREAM* stream = app(0).streams[0];
    EXPECT_EQ(stream->isFtpApplication(), 1);
    EXPECT_EQ(stream->localPort, 2121);
    ASSERT_NE(dynamic_cast<QK_TCPMANAGERFORFTP*>(stream->tcpManager), nullptr);
    EXPECT_EQ(stream->tcpManager->port, 21);
    // A stream on channel 1 is not FTP and does not get the FTP manager.
    appNotify(1, "STREAMS alice:6");
    EXPECT_EQ(app(1).streams[0]->isFtpApplication(), 0);
    EXPECT_EQ(dynamic_cast<QK_TCPMANAGERFORFTP*>(app(1).streams[0]->tcpManager), nullptr);
}

} // namespace
