/*
 * Handles the Skype application notifications of one channel (`index`) and keeps its streams in
 * `streams`, an owned vector whose closed slots are set to null and reused. `application`
 * dispatches each notification by its keyword. A STREAMS list is reconciled against the held
 * streams: listed streams that are new are created or refused, and held ones the list no longer
 * names are closed. `cancelled` and `toldToEnd` make sure a stream is told to end only once.
 * RECEIVED leads to a READ command, whose reply `replyAlterApplication` hands to every stream.
 * Listeners hear of each change in the stream set.
 */
#include "tunnel/skypeapplication.h"

#include "foundation/eventlog.h"
#include "foundation/propaty.h"
#include "foundation/textutil.h"
#include "platform/trace.h"
#include "relay/sockettcp.h"
#include "relay/tcpmanager.h"
#include "skypelink/skypecom.h"
#include "skypelink/skypemodel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Indexed by the channel index through `channelLabel`, which yields the first `%s` of every log
// line below.
const char* const kLabels[] = {"ＦＴＰ", "設定１", "設定２", "設定３", "設定４"};

// Filled by `logStream` with the channel label, the peer and the stream id.
constexpr char kLineConnected[] = "%s用 Skype STREAM は %s と　ID=%d で接続";
constexpr char kLineRefused[] = "%s用 Skype STREAM は %s と　ID=%d を切断(拒否）";
constexpr char kLineClosed[] = "%s用 Skype STREAM は %s と　ID=%d を切断";
// Takes the label, the bound, the first refused peer and id, and the number refused since the last
// line.
constexpr char kLineBound[] = "%s用 Skype STREAM は上限の%d本に達したため %s と　ID=%d を含む%d本を切断(拒否）";

bool beginsWith(const char* text, const char* keyword)
{
    // An empty keyword matches every text.
    return std::strncmp(text, keyword, std::strlen(keyword)) == 0;
}

int32_t decimal(const char* token)
{
    // With no end pointer there is no check for bad input: "abc" gives 0 and "12x" gives 12. Where
    // `long` is 64-bit, "99999999999" is clamped to INT32_MAX.
    long value = std::strtol(token, nullptr, 10);
    if (value > INT32_MAX)
        value = INT32_MAX;
    if (value < INT32_MIN)
        value = INT32_MIN;
    return static_cast<int32_t>(value);
}

// Reads an entry's user, the token up to ":", into entry. Returns where the
// entry goes on, or null (with the trace `noUser` of the whole text) when the
// token runs to the end of the text.
const char* readEntryUser(const char* p, StreamEntry& entry, const char* noUser, const char* text)
{
    char token[APPLICATION_TOKEN_SIZE];
    p = nextToken(p, token, sizeof token, ":");
    if (p == nullptr) {
        trace(noUser, text);
        return nullptr;
    }
    copyText(entry.user, sizeof entry.user, token);
    return p;
}

// Its `%s` receives the whole notification text, not only the faulty entry.
constexpr char kTraceNoUser[] = "QK_SKYPEAPPLICATION::application(%s)書式エラーユーザ名なし\n";

// The list behind a keyword is empty when nextToken without a delimiter runs
// to its end.
bool isEmptyList(const char* list)
{
    char token[APPLICATION_TOKEN_SIZE];
    return nextToken(list, token, sizeof token, nullptr) == nullptr;
}

} // namespace

const char* channelLabel(int channel)
{
    // Any index outside 0..4 gets an empty label, so the log line still formats.
    if (channel < 0 || channel >= static_cast<int>(sizeof kLabels / sizeof kLabels[0]))
        return "";
    return kLabels[channel];
}

QK_SKYPEAPPLICATION::QK_SKYPEAPPLICATION()
    : tag{}, index(0), name{}, createCommand{}, connectTarget{}, commandText{},
      state(APPLICATION_NOT_CREATED), pollTicks(0), cancelled{}, cancelledCount(0), listNumber(0),
      boundFirst{}, boundCount(0), boundLineRecent(false)
{
    // The tag is copied together with its terminating NUL.
    std::memcpy(tag, "QK_SKYPEAPPLICATION", sizeof "QK_SKYPEAPPLICATION");
}

QK_SKYPEAPPLICATION::~QK_SKYPEAPPLICATION()
{
    for (QK_SKYPESTREAM* stream : streams) {
        if (stream == nullptr)
            continue;
        // Managers are deleted without `closeAll`, unlike `closeStream`. Listeners are only
        // forgotten, never deleted.
        delete stream->tcpManager;
        stream->tcpManager = nullptr;
        delete stream;
    }
    streams.clear();
    listeners.clear();
}

void QK_SKYPEAPPLICATION::addListener(QK_SKYPEAPPLICATIONLISTENER* listener)
{
    listeners.push_back(listener);
}

void QK_SKYPEAPPLICATION::rememberCancelled(const char* peer, int id)
{
    // At most APPLICATION_MAX_STREAMS are remembered; any cancellation beyond that is dropped
    // silently.
    if (cancelledCount >= APPLICATION_MAX_STREAMS)
        return;
    StreamEntry& entry = cancelled[cancelledCount++];
    copyText(entry.user, sizeof entry.user, peer);
    entry.id = id;
    entry.count = 0;
}

bool QK_SKYPEAPPLICATION::wasCancelled(const StreamEntry& entry) const
{
    for (size_t i = 0; i < cancelledCount; ++i) {
        if (cancelled[i].id == entry.id && std::strncmp(cancelled[i].user, entry.user, STREAM_USER_SIZE) == 0)
            return true;
    }
    return false;
}

void QK_SKYPEAPPLICATION::pruneCancelled(const std::vector<StreamEntry>& entries)
{
    // Compacts in place and keeps the order. With cancelled A:1, B:2, C:3 and a list naming C:3
    // and A:1, the result is A:1, C:3 with a count of 2.
    size_t kept = 0;
    for (size_t i = 0; i < cancelledCount; ++i) {
        bool named = false;
        for (const StreamEntry& entry : entries)
            named = named || (entry.id == cancelled[i].id &&
                              std::strncmp(entry.user, cancelled[i].user, STREAM_USER_SIZE) == 0);
        if (named)
            cancelled[kept++] = cancelled[i];
    }
    cancelledCount = kept;
}

void QK_SKYPEAPPLICATION::notifyStreamChange()
{
    // The size is read again on every pass, so the loop follows the vector as it stands.
    for (size_t i = 0; i < listeners.size(); ++i)
        listeners[i]->notifyStreamChange();
}

int QK_SKYPEAPPLICATION::sendApplicationCommand(const char* command)
{
    return QK_SKYPECOM::getInstance()->sendCommand(command);
}

void QK_SKYPEAPPLICATION::logStream(int kind, const char* format, const char* peer, int id)
{
    char line[512];
    std::snprintf(line, sizeof line, format, channelLabel(index), peer, id);
    QK_EVENTLOG::getInstance()->writeLog(kind, line);
}

void QK_SKYPEAPPLICATION::application(const char* text)
{
    if (beginsWith(text, "CONNECTABLE")) {
        // Skype lists the streams it kept before it answers the question sent
        // on creation: a stream listed later is a new one, whatever its id
        // (a restarted Skype counts from 1 again).
        cancelledCount = 0;
        // The list follows the keyword and its one separating blank.
        const char* list = text[11] != '\0' ? text + 12 : text + 11;
        // The cast is needed only because `setConnectable` takes a non-const pointer.
        QK_SKYPEMODEL::getInstance()->setConnectable(index, const_cast<char*>(list));
    } else if (beginsWith(text, "CONNECTING")) {
        trace("QK_SKYPEAPPLICATION::application() CONNECTING %s\n", text);
    } else if (beginsWith(text, "STREAMS")) {
        // The list starts right after the keyword; its leading blank is left to `nextToken`.
        handleStreams(text, text + 7);
    } else if (beginsWith(text, "SENDING")) {
        handleSending(text, text + 7);
    } else if (beginsWith(text, "RECEIVED")) {
        handleReceived(text, text + 8);
    } else if (beginsWith(text, "DATAGRAM")) {
        // no datagrams are exchanged
    } else {
        trace("書式エラー：ここにはこないはず\n");
    }
}

void QK_SKYPEAPPLICATION::closeStream(size_t slot)
{
    // The slot must not be null.
    QK_SKYPESTREAM* stream = streams[slot];
    if (stream->tcpManager != nullptr) {
        // Connections are closed before their manager is deleted.
        stream->tcpManager->closeAll();
        delete stream->tcpManager;
        stream->tcpManager = nullptr;
    }
    logStream(LOG_EV, kLineClosed, stream->user, stream->streamId);
    delete stream;
    // The slot is nulled rather than erased, so the indexes of the other streams stay valid during
    // the loops that call this.
    streams[slot] = nullptr;
}

void QK_SKYPEAPPLICATION::closeAllStreams()
{
    for (size_t i = 0; i < streams.size(); ++i) {
        if (streams[i] != nullptr)
            closeStream(i);
    }
    streams.clear();
    toldToEnd.clear();
    // The application falls back to created and no longer counts as having a stream.
    state = APPLICATION_CREATED;
    notifyStreamChange();
    trace("!!STREAM ALL DISCONNECT DETECT!\n");
}

QK_SKYPESTREAM* QK_SKYPEAPPLICATION::findHeld(const StreamEntry& entry) const
{
    // Requires `heldById` to be sorted by id, as `handleStreams` leaves it. With ids 2, 5, 5, 9
    // and an entry id of 5, the search lands on the first 5 and compares the user of both.
    auto at = std::lower_bound(heldById.begin(), heldById.end(), entry.id,
                               [](const QK_SKYPESTREAM* stream, int32_t id) { return stream->streamId < id; });
    for (; at != heldById.end() && (*at)->streamId == entry.id; ++at) {
        if (std::strncmp((*at)->user, entry.user, STREAM_USER_SIZE) == 0)
            return *at;
    }
    return nullptr;
}

QK_SKYPESTREAM* QK_SKYPEAPPLICATION::findStream(const StreamEntry& entry)
{
    // Unlike `findHeld`, this also sees streams created while the current list is being handled.
    for (QK_SKYPESTREAM* stream : streams) {
        if (stream != nullptr && stream->streamId == entry.id &&
            std::strncmp(stream->user, entry.user, STREAM_USER_SIZE) == 0)
            return stream;
    }
    return nullptr;
}

bool QK_SKYPEAPPLICATION::acceptsContact(const char* peer)
{
    QK_SKYPEMODEL* model = QK_SKYPEMODEL::getInstance();
    // In the nonzero accept mode, any user the model contains is accepted. Otherwise only the user
    // currently selected in its list is accepted.
    if (thePropaty->getAcceptMode() != 0)
        return model->containsUser(peer) != 0;
    if (model->userList.empty())
        return false;
    size_t selected = static_cast<size_t>(model->selectedIndex);
    // An empty list or a selection out of range refuses every peer.
    if (model->selectedIndex < 0 || selected >= model->userList.size())
        return false;
    return model->userList[selected].name == peer;
}

void QK_SKYPEAPPLICATION::handleStreams(const char* text, const char* list)
{
    if (isEmptyList(list)) {
        cancelledCount = 0;
        closeAllStreams();
        return;
    }

    // The whole list is parsed first; a malformed one is dropped whole.
    std::vector<StreamEntry>& entries = listed;
    entries.clear();
    char token[APPLICATION_TOKEN_SIZE];
    const char* p = list;
    for (;;) {
        StreamEntry entry{};
        // Entries have the form "user:id" and are separated by ",". For example, "alice:3,bob:7"
        // gives {alice,3} and {bob,7}. An entry without ":" returns before anything held is
        // touched.
        p = readEntryUser(p, entry, kTraceNoUser, text);
        if (p == nullptr)
            return;
        p = nextToken(p, token, sizeof token, ",");
        entry.id = decimal(token);
        entries.push_back(entry);
        // `nextToken` returning null marks the last entry.
        if (p == nullptr)
            break;
    }

    heldById.clear();
    for (QK_SKYPESTREAM* stream : streams) {
        if (stream != nullptr) {
            // Every held stream starts out unseen. Those still unseen after the loop below are
            // closed at the end.
            stream->seen = 0;
            heldById.push_back(stream);
        }
    }
    std::sort(heldById.begin(), heldById.end(),
              [](const QK_SKYPESTREAM* a, const QK_SKYPESTREAM* b) { return a->streamId < b->streamId; });
    // The streams this list still names count against the bound; the others
    // are removed below.
    size_t held = 0;
    listedStreams.clear();
    for (const StreamEntry& entry : entries) {
        QK_SKYPESTREAM* stream = findHeld(entry);
        listedStreams.push_back(stream);
        // The seen flag makes a stream named twice count once toward `held`.
        if (stream != nullptr && stream->seen == 0) {
            stream->seen = 1;
            ++held;
        }
    }

    pruneCancelled(entries);
    const StreamEntry* firstBeyond = nullptr;
    int beyond = 0;
    // Those told to end already are not told again; once the list no longer
    // names one, it is forgotten.
    ++listNumber;
    size_t toldListed = 0;
    // Only called for entries the loop reaches. `toldListed` counts the records stamped with this
    // list's number.
    auto markTold = [&](const StreamEntry& entry) {
        ToldStream told{};
        copyText(told.user, sizeof told.user, entry.user);
        told.list = listNumber;
        toldToEnd.emplace(entry.id, told);
        ++toldListed;
    };
    size_t created = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const StreamEntry& entry = entries[i];
        // A stream this list names twice is created once.
        if (listedStreams[i] != nullptr || (created > 0 && findStream(entry) != nullptr))
            continue;
        auto told = toldToEnd.equal_range(entry.id);
        bool known = false;
        for (auto at = told.first; at != told.second && !known; ++at) {
            if (std::strncmp(at->second.user, entry.user, STREAM_USER_SIZE) == 0) {
                known = true;
                // The record is restamped and counted only once, even when the list repeats the
                // entry.
                if (at->second.list != listNumber) {
                    at->second.list = listNumber;
                    ++toldListed;
                }
            }
        }
        if (known)
            continue;
        if (wasCancelled(entry)) {
            // Its connections were reset when it was dropped; the peer's end
            // goes with the stream, and a new one is asked for.
            trace("QK_SKYPEAPPLICATION: %s:%d was dropped with the link: disconnected\n", entry.user, entry.id);
            // A return here skips the purge, the bound note and the closing of unlisted streams.
            if (disconnectStream(entry.user, entry.id) == 0)
                return;
            markTold(entry);
            logStream(LOG_EV, kLineClosed, entry.user, entry.id);
            continue;
        }

        bool allowed = acceptsContact(entry.user);
        bool enabled = thePropaty->isPortEnabled(index) == 1;
        bool create = false;
        if (allowed && enabled) {
            bool manyAllowed = thePropaty->allowsMultipleStreams() == 1 && thePropaty->getAppMode() == 0;
            // Without the multiple-stream setting and app mode 0, a stream is created only when
            // the vector has no slots at all.
            create = manyAllowed || streams.empty();
        }
        // The entry is refused with DISCONNECT and counted for the bound line, but not logged one
        // by one.
        if (create && held >= APPLICATION_MAX_STREAMS) {
            if (disconnectStream(entry.user, entry.id) == 0)
                return;
            markTold(entry);
            if (firstBeyond == nullptr)
                firstBeyond = &entry;
            ++beyond;
            continue;
        }
        if (create) {
            ++held;
            ++created;
            QK_SKYPESTREAM* stream = createStream(entry.user, entry.id);
            bool placed = false;
            // The first null slot is reused before the vector grows.
            for (QK_SKYPESTREAM*& slot : streams) {
                if (slot == nullptr) {
                    slot = stream;
                    placed = true;
                    break;
                }
            }
            if (!placed)
                streams.push_back(stream);
            notifyStreamChange();
        } else {
            // A failed send has lost the link and cancelled every stream:
            // nothing more is decided on this list.
            if (disconnectStream(entry.user, entry.id) == 0)
                return;
            markTold(entry);
            logStream(LOG_EV, kLineRefused, entry.user, entry.id);
        }
    }
    // A smaller count means some records were not named by this list. For example, with 3 records
    // and 2 restamped, the older one is erased.
    if (toldListed < toldToEnd.size())
        std::erase_if(toldToEnd, [this](const auto& told) { return told.second.list != listNumber; });
    if (firstBeyond != nullptr) {
        trace("QK_SKYPEAPPLICATION: %zu streams held, %d beyond refused\n", held, beyond);
        noteBeyondBound(*firstBeyond, beyond);
    }

    bool removed = false;
    for (size_t i = 0; i < streams.size(); ++i) {
        // Streams created for this list carry a seen flag of 1 from `createStream`, so they are
        // kept.
        if (streams[i] != nullptr && streams[i]->seen == 0) {
            closeStream(i);
            removed = true;
        }
    }
    if (removed)
        notifyStreamChange();
}

void QK_SKYPEAPPLICATION::noteBeyondBound(const StreamEntry& first, int count)
{
    // The first refused entry is kept until the pending count is written.
    if (boundCount == 0)
        boundFirst = first;
    boundCount += count;
    // The first refusals after a quiet second are written at once.
    if (!boundLineRecent)
        writeBoundLine();
}

void QK_SKYPEAPPLICATION::writeBoundLine()
{
    // Called with nothing pending, this clears the flag, so the next refusal is written at once.
    // Called with a count pending, it writes the line and keeps the flag set. For example, 3
    // refusals are written at once; 2 more that follow only accumulate until the next call writes
    // them.
    boundLineRecent = boundCount > 0;
    if (boundCount == 0)
        return;
    char line[512];
    std::snprintf(line, sizeof line, kLineBound, channelLabel(index), static_cast<int>(APPLICATION_MAX_STREAMS),
                  boundFirst.user, boundFirst.id, boundCount);
    boundCount = 0;
    QK_EVENTLOG::getInstance()->writeLog(LOG_EV, line);
}

void QK_SKYPEAPPLICATION::handleSending(const char* text, const char* list)
{
    if (isEmptyList(list)) {
        // An empty SENDING list marks every held stream ready to send.
        for (QK_SKYPESTREAM* stream : streams) {
            if (stream != nullptr)
                stream->sendReady = 1;
        }
        trace("!!STREAM SENDING ALL CLEAR DETECT!\n");
        return;
    }
    char token[APPLICATION_TOKEN_SIZE];
    const char* p = list;
    // Entries have the form "user:id=count" and are separated by blanks. A missing ":" or "=" ends
    // the scan, leaving any entries already traced.
    while (p != nullptr) {
        StreamEntry entry{};
        p = readEntryUser(p, entry, kTraceNoUser, text);
        if (p == nullptr)
            return;
        p = nextToken(p, token, sizeof token, "=");
        if (p == nullptr) {
            trace("QK_SKYPEAPPLICATION::application(%s)書式エラー IDなし\n", text);
            return;
        }
        entry.id = decimal(token);
        // The last entry has no blank after it, so `p` becomes null here and the loop ends.
        p = nextToken(p, token, sizeof token, " ");
        entry.count = decimal(token);
        // The count is only traced; no stream state changes.
        for (QK_SKYPESTREAM* stream : streams) {
            if (stream != nullptr && stream->streamId == entry.id &&
                std::strncmp(stream->user, entry.user, STREAM_USER_SIZE) == 0)
                trace("QK_SKYPESTREAM::repSending(%d)\n", entry.count);
        }
    }
}

void QK_SKYPEAPPLICATION::handleReceived(const char* text, const char* list)
{
    if (isEmptyList(list)) {
        trace("QK_SKYPEAPPLICATION::application() RECEIVE SEQ COMLETE!\n");
        return;
    }
    // The whole list is parsed; a malformed entry anywhere sends no READ.
    // Only the first entry is read on this notification: Skype repeats
    // RECEIVED while texts wait. A stream that holds a packet for a full
    // queue is passed over; it reads by itself once the packet has gone on.
    char token[APPLICATION_TOKEN_SIZE];
    StreamEntry first{};
    bool found = false;
    const char* p = list;
    while (p != nullptr) {
        StreamEntry entry{};
        p = readEntryUser(p, entry, "書式エラー:APPLICATION RECEIVED %s\n", text);
        if (p == nullptr)
            return;
        p = nextToken(p, token, sizeof token, "=");
        if (p == nullptr) {
            trace("書式エラー\n");
            return;
        }
        entry.id = decimal(token);
        // The count is parsed but not used for the command.
        p = nextToken(p, token, sizeof token, nullptr);
        entry.count = decimal(token);
        QK_SKYPESTREAM* stream = findStream(entry);
        if (stream != nullptr && stream->holdsPacket()) {
            stream->deferRead();
        } else if (!found) {
            first = entry;
            found = true;
        }
    }
    if (!found)
        return;

    char command[APPLICATION_COMMAND_SIZE];
    // Only one READ is sent per notification, naming the first entry whose stream is not holding a
    // packet.
    std::snprintf(command, sizeof command, "ALTER APPLICATION %s READ %s:%d", name, first.user, first.id);
    sendApplicationCommand(command);
}

void QK_SKYPEAPPLICATION::replyAlterApplication(const char* text)
{
    // Acknowledges only a CONNECT reply that begins with the peer last passed to `connectPeer`.
    if (beginsWith(text, "CONNECT ") && beginsWith(text + 8, connectTarget)) {
        trace("CONNECT REPLY OK\n");
        return;
    }
    if (beginsWith(text, "READ")) {
        // The blank after READ is skipped; the rest goes unchanged to every stream.
        const char* rest = text[4] != '\0' ? text + 5 : text + 4;
        // A failed reply inside repRead cancels every stream: the length is
        // read afresh after each call.
        for (size_t i = 0; i < streams.size(); ++i) {
            if (streams[i] != nullptr)
                streams[i]->repRead(rest);
        }
    }
}

int QK_SKYPEAPPLICATION::connectPeer(const char* contact)
{
    // The target is kept so that the CONNECT reply can be matched in `replyAlterApplication`.
    copyText(connectTarget, sizeof connectTarget, contact);
    std::snprintf(commandText, sizeof commandText, "ALTER APPLICATION %s CONNECT %s", name, connectTarget);
    return sendApplicationCommand(commandText);
}

int QK_SKYPEAPPLICATION::isConnected(const char* contact)
{
    for (QK_SKYPESTREAM* stream : streams) {
        // Any stream with that user counts, whatever its id.
        if (stream != nullptr && std::strncmp(stream->user, contact, STREAM_USER_SIZE) == 0)
            return 1;
    }
    return 0;
}

QK_SKYPESTREAM* QK_SKYPEAPPLICATION::createStream(const char* peer, int id)
{
    QK_SKYPESTREAM* stream = new QK_SKYPESTREAM();
    copyText(stream->user, sizeof stream->user, peer);
    stream->streamId = id;
    // The ports and the forward host come from the channel's settings at `index`.
    stream->localPort = thePropaty->getLocalPort(index);
    stream->forwardPort = thePropaty->getForwardPort(index);
    copyText(stream->forwardHost, sizeof stream->forwardHost, thePropaty->getForwardHost(index));
    copyText(stream->appName, sizeof stream->appName, name);
    stream->ensureTcpManager();
    // Marked seen so that the removal pass of the list being handled keeps it. The caller places
    // it in a slot.
    stream->seen = 1;
    state = APPLICATION_STREAM_CREATED;
    logStream(LOG_EV, kLineConnected, stream->user, stream->streamId);
    return stream;
}

int QK_SKYPEAPPLICATION::disconnectStream(const char* peer, int id)
{
    char command[APPLICATION_COMMAND_SIZE];
    std::snprintf(command, sizeof command, "ALTER APPLICATION %s DISCONNECT %s:%d", name, peer, id);
    // The callers take a result of 0 as a failed send and stop handling the list.
    return sendApplicationCommand(command);
}

int QK_SKYPEAPPLICATION::socketStateQuery(bool mainLink, int socketState)
{
    for (QK_SKYPESTREAM* stream : streams) {
        if (stream == nullptr || stream->tcpManager == nullptr)
            continue;
        // `mainLink` chooses between the main socket and the data-link socket. Streams without a
        // manager are skipped.
        QK_SOCKETTCP* socket = mainLink ? stream->tcpManager->mainSocket : stream->tcpManager->dataLinkSocket;
        // One stream in the state is enough to answer 1.
        if (socket != nullptr && socket->state == socketState)
            return 1;
    }
    return 0;
}

int QK_SKYPEAPPLICATION::isMainLinkWaiting()
{
    return socketStateQuery(true, SOCKET_STATE_ACCEPTING);
}

int QK_SKYPEAPPLICATION::isDataLinkWaiting()
{
    return socketStateQuery(false, SOCKET_STATE_ACCEPTING);
}

int QK_SKYPEAPPLICATION::isMainLinkConnected()
{
    return socketStateQuery(true, SOCKET_STATE_CONNECTED);
}

int QK_SKYPEAPPLICATION::isDataLinkConnected()
{
    return socketStateQuery(false, SOCKET_STATE_CONNECTED);
}

int QK_SKYPEAPPLICATION::isPeerMainLinkConnected()
{
    for (QK_SKYPESTREAM* stream : streams) {
        // Only the recorded peer state is read; no socket is queried.
        if (stream != nullptr && stream->peerMainState == SOCKET_STATE_CONNECTED)
            return 1;
    }
    return 0;
}

int QK_SKYPEAPPLICATION::isPeerDataLinkConnected()
{
    for (QK_SKYPESTREAM* stream : streams) {
        if (stream != nullptr && stream->peerDataLinkState == SOCKET_STATE_CONNECTED)
            return 1;
    }
    return 0;
}
