/*
 * Plays an SRT source that carries an MPEG transport stream. Starting it splits the URL, turns its
 * query into socket options and launches a receive thread; that thread connects, then feeds each
 * message to the transport stream parser until the connection breaks or the owner stops it. The
 * parser calls back with elementary payloads, which are announced once per kind, video being
 * regrouped into one delivery per picture, and handed to the listener. Stream facts are written on
 * the receive thread and read by the getters, so they are atomics, and the parameter sets have a
 * lock.
 */
#include "relay/client_srt.h"

#include "base/codec_ids.h"
#include "base/log.h"
#include "base/net_util.h"
#include "base/thread_start.h"
#include "bitstream/nal.h"
#include "relay/srt_options.h"
#include "relay/ts_parser.h"

#include <srt/srt.h>
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

namespace {

// A longer stream id is cut to this when the options are parsed, so the log buffer, one byte
// larger, always holds its printable form whole.
constexpr size_t kMaxStreamId = 255;
constexpr size_t kMinPassphrase = 10;
constexpr size_t kMaxPassphrase = 79;
// Counted with the start code, since the sets are kept with theirs.
constexpr size_t kMaxParamSet = 256;
// Seven TS packets: what one SRT live-mode message carries.
constexpr int kMaxMessage = 1316;
// Each wait that times out counts as one idle second, so the idle limit is in seconds just as long
// as this stays at 1000. It also bounds how long a stop can go unnoticed while no data arrives.
constexpr int kWaitMs = 1000;
constexpr int kConnectSliceMs = 50;
constexpr int kIdleLimitSeconds = 10;
// Room for a large key picture, so that steady streams never reallocate.
constexpr size_t kAccessUnitReserve = 512 * 1024;

// Turns the four-bit rate index of an ADTS header into hertz: 4 gives 44100. Indexes 13 to 15 name
// no rate in the table and give 0, which the caller takes as a header it cannot use.
int sample_rate_of(unsigned index)
{
    static constexpr std::array<int, 13> kRates { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000,
        11025, 8000, 7350 };
    return index < kRates.size() ? kRates[index] : 0;
}

// Parameter sets as the stream first carried them, with their start codes.
class ParamSets {
public:
    // 0 VPS, 1 SPS, 2 PPS; a set already kept, or too large, is not replaced.
    void keep(size_t slot, const uint8_t* unit, size_t size)
    {
        std::lock_guard<std::mutex> guard(lock_);
        Set& s = sets_[slot];
        // A size of 0 marks a free slot, so the first set that fits wins and repeats of it in
        // later key pictures cost no copy.
        if (s.size == 0 && size <= kMaxParamSet) {
            std::memcpy(s.bytes.data(), unit, size);
            s.size = size;
        }
    }

    size_t write(int codec, std::span<uint8_t> out) const
    {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (size_t i = codec == VIDEO_CODEC_H265 ? 0 : 1; i < sets_.size(); ++i) {
            const Set& s = sets_[i];
            // The start code is already part of the stored bytes, so none is added. A set that
            // does not fit is left out whole, and a later, smaller one may still go in.
            if (s.size > 0 && n + s.size <= out.size()) {
                std::memcpy(out.data() + n, s.bytes.data(), s.size);
                n += s.size;
            }
        }
        return n;
    }

    // Copies the sets under the lock and calls `fn` after letting it go. The listener reached
    // through `fn` may ask for the parameter sets again, which would deadlock on this
    // non-recursive mutex if it were still held.
    template <class Fn>
    void each(int codec, Fn&& fn) const
    {
        std::array<Set, 3> copy;
        {
            std::lock_guard<std::mutex> guard(lock_);
            copy = sets_;
        }
        for (size_t i = codec == VIDEO_CODEC_H265 ? 0 : 1; i < copy.size(); ++i) {
            if (copy[i].size > 0) {
                fn(copy[i].bytes.data(), copy[i].size);
            }
        }
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        sets_ = {};
    }

private:
    struct Set {
        std::array<uint8_t, kMaxParamSet> bytes {};
        size_t size = 0;
    };
    mutable std::mutex lock_;
    std::array<Set, 3> sets_ {};
};

// Closes the SRT socket and epoll it owns.
class SrtConnection {
public:
    SrtConnection() = default;
    SrtConnection(const SrtConnection&) = delete;
    SrtConnection& operator=(const SrtConnection&) = delete;
    ~SrtConnection() { close(); }

    // May be called more than once: each handle is reset as it is released, so the destructor
    // finds nothing left after an explicit close. The socket is taken off the epoll while both
    // still exist, before either is released.
    void close()
    {
        if (epoll_ != -1) {
            if (sock_ != SRT_INVALID_SOCK) {
                srt_epoll_remove_usock(epoll_, sock_);
            }
            srt_epoll_release(epoll_);
            epoll_ = -1;
        }
        if (sock_ != SRT_INVALID_SOCK) {
            srt_close(sock_);
            sock_ = SRT_INVALID_SOCK;
        }
    }

    SRTSOCKET sock_ = SRT_INVALID_SOCK;
    int epoll_ = -1;
};

class SrtClient final : public ProtocolClient {
public:
    explicit SrtClient(ProtocolListener& listener)
        : listener_(listener)
        , parser_(on_pes, this)
    {
        access_unit_.reserve(kAccessUnitReserve);
    }

    ~SrtClient() override
    {
        // The receive thread looks at this flag between its waits, so the join lasts about one
        // slice of the connect or one receive wait, not until the server sends something.
        running_ = false;
        join_thread(thread_);
    }

    bool start(const char* url, const char* user, const char* pass) override;

    int video_codec() const override { return video_codec_; }
    int audio_codec() const override { return audio_codec_; }
    int sample_rate() const override { return sample_rate_; }
    int channels() const override { return channels_; }

    size_t parameter_sets(std::span<uint8_t> out) const override { return params_.write(video_codec_, out); }

    void send_parameter_sets() override
    {
        // Each set goes out as a video delivery of its own, on the caller's thread and not on the
        // receive thread.
        params_.each(video_codec_, [this](const uint8_t* unit, size_t size) { listener_.video(unit, size); });
    }

private:
    bool connect(SrtConnection& conn);
    bool wait_connected(const SrtConnection& conn) const;
    void rx_thread();
    void receive(SrtConnection& conn);
    static void on_pes(const uint8_t* payload, size_t size, int stream_type, uint64_t pts, void* user);
    void on_video(const uint8_t* payload, size_t size, int codec);
    void on_audio(const uint8_t* payload, size_t size, int codec);
    void announce_video(int codec);

    ProtocolListener& listener_;
    std::string host_;
    int port_ = 0;
    SrtOptions options_;

    std::atomic<bool> running_ { false };
    // Written by the receive thread and read by the getters from other threads.
    std::atomic<int> video_codec_ { VIDEO_CODEC_NONE };
    std::atomic<int> audio_codec_ { AUDIO_CODEC_NONE };
    // This rate and the channel count below stand until a usable ADTS header replaces them, and
    // remain in force for audio that has none.
    std::atomic<int> sample_rate_ { 44100 };
    std::atomic<int> channels_ { 2 };
    // With its audio counterpart, limits the info events to one of each kind for the life of the
    // client.
    bool video_announced_ = false;
    bool audio_announced_ = false;
    // Receive thread only.
    bool waiting_for_key_ = true;
    // A member so that its capacity survives from picture to picture; clearing it frees no memory.
    std::vector<uint8_t> access_unit_;
    ParamSets params_;
    TsParser parser_;
    LogRateLimit recv_log_;
    // Last: joined in the destructor before the members it uses go.
    std::thread thread_;
};

bool SrtClient::start(const char* url, const char*, const char*)
{
    char scheme[16];
    char host[128];
    char path[1024];
    // Stays negative if the split finds no port, and the check below then refuses the URL.
    int port = -1;
    url_split(url, scheme, sizeof scheme, nullptr, 0, nullptr, 0, host, sizeof host, path, sizeof path, &port);
    if (strcasecmp(scheme, "srt") != 0 || port <= 0 || host[0] == '\0') {
        return false;
    }
    host_ = host;
    port_ = port;
    const char* bad = nullptr;
    // `path` still holds the query here, which is where the options are. On failure `bad` names
    // the option but not its value, so a passphrase does not reach the log.
    if (!srt_parse_options(path, options_, &bad)) {
        log_print(LL_ERROR, "%s, invalid %s in the source URL\r\n", "srt_start", bad);
        return false;
    }

    // Neither credentials nor the query (it may hold the passphrase) are
    // logged; the stream id is, made printable.
    char shown[512];
    url_strip_userinfo(url, shown, sizeof shown);
    if (char* q = std::strchr(shown, '?')) {
        *q = '\0';
    }
    char id[kMaxStreamId + 1];
    srt_loggable_stream_id(options_.stream_id.c_str(), id, sizeof id);
    log_print(LL_INFO, "%s, url=%s, ip=%s, port=%d, streamid=%s\r\n", "srt_start", shown, host_.c_str(), port_, id);

    // Set before the thread exists: its loops run only while this is true, and it would otherwise
    // give up at once.
    running_ = true;
    if (!start_thread(thread_, [this] { rx_thread(); })) {
        running_ = false;
        return false;
    }
    return true;
}

// Why the listener turned the call down, when it said so; a passphrase
// mismatch is what an operator most needs to tell from a dead link.
void log_refusal(int reason)
{
    // These three reasons add nothing to the connect failure that has already been logged, so they
    // stay silent.
    switch (reason) {
    case SRT_REJ_UNKNOWN:
    case SRT_REJ_TIMEOUT:
    case SRT_REJ_PEER:
        return;
    case SRT_REJ_BADSECRET:
        log_print(LL_ERROR, "%s, refused: wrong passphrase\r\n", "srt_connect");
        return;
    case SRT_REJ_UNSECURE:
        log_print(LL_ERROR, "%s, refused: the listener and this source disagree on encryption\r\n", "srt_connect");
        return;
    default:
        log_print(LL_ERROR, "%s, refused: %s\r\n", "srt_connect", srt_rejectreason_str(reason));
        return;
    }
}

// Makes the socket, sets its options, calls the server and waits for the answer. The options come
// before srt_connect because stream id and encryption are settled in the handshake. On failure the
// handles stay in `conn`, and the caller closes them.
bool SrtClient::connect(SrtConnection& conn)
{
    listener_.event(RELAY_EVT_SRT_CONNECTING);
    conn.sock_ = srt_create_socket();
    if (conn.sock_ == SRT_INVALID_SOCK) {
        log_print(LL_ERROR, "%s, srt_create_socket failed. err=%s\r\n", "srt_connect", srt_getlasterror_str());
        return false;
    }
    const std::string& id = options_.stream_id;
    if (srt_setsockopt(conn.sock_, 0, SRTO_STREAMID, id.c_str(), static_cast<int>(id.size())) != 0) {
        log_print(LL_ERROR, "%s, srt_setsockopt SRTO_STREAMID failure. err=%s\r\n", "srt_connect",
            srt_getlasterror_str());
    }
    const auto set_int = [&conn](SRT_SOCKOPT opt, int value, const char* name) {
        // A negative value means that the option is not to be set, which leaves libsrt's default.
        if (value >= 0 && srt_setsockopt(conn.sock_, 0, opt, &value, sizeof value) != 0) {
            log_print(LL_ERROR, "%s, srt_setsockopt %s failure. err=%s\r\n", "srt_connect", name,
                srt_getlasterror_str());
        }
    };
    set_int(SRTO_LATENCY, options_.latency_ms, "SRTO_LATENCY");
    set_int(SRTO_PBKEYLEN, options_.pbkeylen, "SRTO_PBKEYLEN");
    if (!options_.passphrase.empty()
        && srt_setsockopt(conn.sock_, 0, SRTO_PASSPHRASE, options_.passphrase.c_str(),
               static_cast<int>(options_.passphrase.size()))
            != 0) {
        log_print(LL_ERROR, "%s, srt_setsockopt SRTO_PASSPHRASE failure. err=%s\r\n", "srt_connect",
            srt_getlasterror_str());
    }

    HOST_ADDR addr {};
    if (!get_sock_addr(host_.c_str(), SOCK_KIND_DGRAM, &addr) || (!addr.ipv4 && !addr.ipv6)) {
        log_print(LL_ERROR, "%s, invalid ip %s\r\n", "srt_connect", host_.c_str());
        return false;
    }
    // The call is made without blocking, so that a stop need not sit out
    // libsrt's connect time-out; the thread watches it on the epoll.
    const bool blocking = false;
    // In libsrt the receive-side switch also decides whether srt_connect blocks, which is why a
    // read option is changed before the call.
    srt_setsockopt(conn.sock_, 0, SRTO_RCVSYN, &blocking, sizeof blocking);
    conn.epoll_ = srt_epoll_create();
    // A socket turns writable once it is connected; the error flag wakes the wait when the call
    // fails.
    const int connect_modes = SRT_EPOLL_OUT | SRT_EPOLL_ERR;
    if (conn.epoll_ < 0 || srt_epoll_add_usock(conn.epoll_, conn.sock_, &connect_modes) != 0) {
        log_print(LL_ERROR, "%s, srt_epoll_add_usock failed, epoll=%d, fd=%d, modes=%d, %s\r\n", "srt_connect",
            conn.epoll_, conn.sock_, connect_modes, srt_getlasterror_str());
        return false;
    }
    int rc;
    // IPv4 is preferred when the host has both kinds of address; IPv6 is not tried after a failed
    // IPv4 call.
    if (addr.ipv4) {
        addr.addr4.sin_port = htons(static_cast<uint16_t>(port_));
        rc = srt_connect(conn.sock_, reinterpret_cast<const sockaddr*>(&addr.addr4), sizeof addr.addr4);
    } else {
        addr.addr6.sin6_port = htons(static_cast<uint16_t>(port_));
        rc = srt_connect(conn.sock_, reinterpret_cast<const sockaddr*>(&addr.addr6), sizeof addr.addr6);
    }
    // Without blocking, a good return means just that the call is under way; wait_connected finds
    // out how it ended.
    if (rc == SRT_ERROR || !wait_connected(conn)) {
        // A stop also ends the wait with false, and that is no failure to log. The reject reason
        // has to be read here, while the socket is still open.
        if (running_) {
            log_print(LL_ERROR, "%s, srt_connect failure. ip=%s, port=%d\r\n", "srt_connect", host_.c_str(), port_);
            log_refusal(srt_getrejectreason(conn.sock_));
        }
        return false;
    }
    // Reading goes on as before: a blocking read once the epoll has said
    // that a message is there.
    const bool block = true;
    srt_setsockopt(conn.sock_, 0, SRTO_RCVSYN, &block, sizeof block);
    // Swaps the watch from writable to readable. A connected socket is nearly always writable, so
    // with the old modes every wait in receive() would return at once and the loop would spin.
    const int modes = SRT_EPOLL_IN | SRT_EPOLL_ERR;
    if (srt_epoll_update_usock(conn.epoll_, conn.sock_, &modes) != 0) {
        log_print(LL_ERROR, "%s, srt_epoll_add_usock failed, epoll=%d, fd=%d, modes=%d, %s\r\n", "srt_connect",
            conn.epoll_, conn.sock_, modes, srt_getlasterror_str());
        return false;
    }
    return true;
}

// Waits in short slices, so that a stop is seen at once, until libsrt has
// connected the socket or given up (its own time-out bounds the wait).
bool SrtClient::wait_connected(const SrtConnection& conn) const
{
    while (running_) {
        SRTSOCKET ready[1];
        int ready_count = 1;
        SRTSOCKET failed[1];
        int failed_count = 1;
        // Serves as a pause that an event can cut short. Its result and the arrays are not looked
        // at; the socket's state below decides.
        srt_epoll_wait(conn.epoll_, failed, &failed_count, ready, &ready_count, kConnectSliceMs, nullptr, nullptr,
            nullptr, nullptr);
        switch (srt_getsockstate(conn.sock_)) {
        case SRTS_CONNECTED:
            return true;
        case SRTS_CONNECTING:
        case SRTS_OPENED:
        case SRTS_INIT:
            break;
        // Broken, closing, closed or gone: the call has failed and waiting longer would not help.
        default:
            return false;
        }
    }
    return false;
}

// Runs one connection from start to end; there is no retry here. It finishes with exactly one
// event, connect failed or closed, and the connection is already closed when the listener hears of
// it.
void SrtClient::rx_thread()
{
    SrtConnection conn;
    if (!connect(conn)) {
        conn.close();
        listener_.event(RELAY_EVT_SRT_CONNECT_FAILED);
        return;
    }
    // Each connection begins by waiting for a key picture, as it may join the stream in the middle
    // of a group of pictures.
    waiting_for_key_ = true;
    receive(conn);
    conn.close();
    parser_.reset();
    listener_.event(RELAY_EVT_SRT_CLOSED);
}

void SrtClient::receive(SrtConnection& conn)
{
    // Counts timed-out waits in a row. Ten of them report the loss of data once, and
    // `idle_reported` keeps the eleventh and later ones quiet. The next message resets the count
    // and reports the return, so the two events come in pairs unless the connection ends in
    // between.
    int idle_seconds = 0;
    bool idle_reported = false;
    std::array<char, kMaxMessage> message {};
    while (running_) {
        SRTSOCKET ready[1];
        int ready_count = 1;
        if (srt_epoll_wait(conn.epoll_, ready, &ready_count, nullptr, nullptr, kWaitMs, nullptr, nullptr, nullptr,
                nullptr)
            < 0) {
            // A time-out is the normal sign of a quiet stream and leads to the idle count. Any
            // other error means the epoll cannot be used, so the connection ends.
            const int err = srt_getlasterror(nullptr);
            if (err != SRT_ETIMEOUT) {
                log_print(LL_ERROR, "%s, srt_epoll_wait failed. err=%d\r\n", "rx_thread", err);
                return;
            }
            if (++idle_seconds >= kIdleLimitSeconds && !idle_reported) {
                idle_reported = true;
                listener_.event(RELAY_EVT_SRT_NODATA);
            }
            continue;
        }
        if (ready_count <= 0) {
            continue;
        }
        // The epoll also wakes for errors, so a readable socket may be a dead one; its state is
        // checked before the read.
        const SRT_SOCKSTATUS state = srt_getsockstate(conn.sock_);
        if (state == SRTS_BROKEN || state == SRTS_CLOSED || state == SRTS_NONEXIST) {
            return;
        }
        const int n = srt_recvmsg(conn.sock_, message.data(), static_cast<int>(message.size()));
        if (n <= 0) {
            // Rate limited because the loop goes straight back to the wait, and a read that keeps
            // failing would flood the log.
            recv_log_.print(LL_WARN, "%s, srt_recvmsg failed, sock=%d, ret=%d, err=%s\r\n", "rx_thread", conn.sock_, n,
                srt_getlasterror_str());
            continue;
        }
        if (idle_reported) {
            idle_reported = false;
            listener_.event(RELAY_EVT_SRT_RESUMED);
        }
        idle_seconds = 0;
        parser_.feed(reinterpret_cast<const uint8_t*>(message.data()), static_cast<size_t>(n));
    }
}

// Sorts a payload by its stream type, and drops types the table does not know. H.264 and H.265 go
// through the picture assembly; other video is passed on as it comes, with no filtering and no
// wait for a key picture.
void SrtClient::on_pes(const uint8_t* payload, size_t size, int stream_type, uint64_t, void* user)
{
    auto& self = *static_cast<SrtClient*>(user);
    const TsStreamCodec* stream = ts_stream_codec(stream_type);
    if (stream == nullptr) {
        return;
    }
    if (stream->kind == MEDIA_KIND_AUDIO) {
        self.on_audio(payload, size, stream->codec);
    } else if (stream->codec == VIDEO_CODEC_H264 || stream->codec == VIDEO_CODEC_H265) {
        self.on_video(payload, size, stream->codec);
    } else {
        self.announce_video(stream->codec);
        self.listener_.video(payload, size);
    }
}

void SrtClient::announce_video(int codec)
{
    if (!video_announced_) {
        video_announced_ = true;
        // Stored before the event is sent, so that a listener that asks for the codec while
        // handling the event gets the right answer.
        video_codec_ = codec;
        listener_.event(RELAY_EVT_SRT_VIDEO_INFO);
    }
}

// Goes over the payload twice: first to keep its parameter sets, then, once the codec is
// announced, to gather the units to deliver. Bytes before the first start code are left out.
void SrtClient::on_video(const uint8_t* payload, size_t size, int codec)
{
    const uint8_t* const end = payload + size;
    const uint8_t* unit = avc_find_startcode(payload, end);
    // Parameter sets first, so that they are known when the codec is.
    for (const uint8_t* p = unit; p < end;) {
        // The search starts three bytes on because from `p` it would find the same start code
        // again. The last unit runs to the end of the payload.
        const uint8_t* next = avc_find_startcode(p + 3, end);
        const int len = static_cast<int>(next - p);
        if (codec == VIDEO_CODEC_H264) {
            const uint8_t t = avc_h264_nal_type(p, len);
            if (t == 7 || t == 8) {
                // Maps type 7, the SPS, to slot 1 and type 8, the PPS, to slot 2.
                params_.keep(t - 6, p, static_cast<size_t>(len));
            }
        } else {
            const uint8_t t = avc_h265_nal_type(p, len);
            if (t >= 32 && t <= 34) {
                // Maps types 32, 33 and 34, the VPS, SPS and PPS, to slots 0, 1 and 2.
                params_.keep(t - 32, p, static_cast<size_t>(len));
            }
        }
        p = next;
    }
    announce_video(codec);
    // One delivery per picture: the units of a picture handed on one by one
    // overflow the sender's short queue whenever a burst of messages
    // arrives, and a key picture loses its slice. A caller that joins
    // mid-stream starts at a key picture, the first one it can decode.
    access_unit_.clear();
    bool key = false;
    for (const uint8_t* p = unit; p < end;) {
        const uint8_t* next = avc_find_startcode(p + 3, end);
        const int len = static_cast<int>(next - p);
        const uint8_t t = codec == VIDEO_CODEC_H264 ? avc_h264_nal_type(p, len) : avc_h265_nal_type(p, len);
        // Delimiters and SEI are not needed to decode the picture: types 9 and 6 in H.264; 35, 39
        // and 40 in H.265. Parameter sets are not dropped, so they travel in front of their key
        // picture.
        const bool dropped = codec == VIDEO_CODEC_H264 ? (t == 6 || t == 9) : (t == 35 || t == 39 || t == 40);
        // A key picture is an IDR slice, type 5, in H.264. In H.265 it is one of types 16 to 21,
        // the random access pictures. One such unit marks the whole payload.
        key = key || (codec == VIDEO_CODEC_H264 ? t == 5 : (t >= 16 && t <= 21));
        if (!dropped) {
            access_unit_.insert(access_unit_.end(), p, next);
        }
        p = next;
    }
    // Once a key picture has cleared the flag it stays clear for this connection, and that picture
    // is itself delivered. Until then payloads are dropped, though their parameter sets have been
    // kept above. A payload of nothing but delimiters and SEI leaves the unit empty and is not
    // handed on.
    waiting_for_key_ = waiting_for_key_ && !key;
    if (!waiting_for_key_ && !access_unit_.empty()) {
        listener_.video(access_unit_.data(), access_unit_.size());
    }
}

void SrtClient::on_audio(const uint8_t* payload, size_t size, int codec)
{
    if (!audio_announced_) {
        // An ADTS header is at least seven bytes and starts with twelve set bits. Just the first
        // audio payload is looked at, as the flag is set below whether or not it has such a
        // header.
        if (size >= 7 && payload[0] == 0xFF && (payload[1] & 0xF0) == 0xF0) {
            // The index is in bits 2 to 5 of the third byte: 0x50 shifted right by two is 20, and
            // its low four bits give 4, so 44100.
            const int rate = sample_rate_of((payload[2] >> 2) & 0x0F);
            // The three-bit field straddles two bytes: the low bit of the third is its top bit and
            // the high two bits of the fourth are the rest. 0x50 and 0x80 give 0 and 2, so two
            // channels.
            const int channels = ((payload[2] & 0x01) << 2) | (payload[3] >> 6);
            // Thirteen bits over three bytes, header included. 0x80, 0x2E and 0x7F give 0 + 368 +
            // 3 = 371. A length below seven could not even cover the header, so such a match of
            // the sync bits is not believed.
            const int frame_length = ((payload[3] & 0x03) << 11) | (payload[4] << 3) | (payload[5] >> 5);
            if (rate > 0 && frame_length > 6) {
                sample_rate_ = rate;
                channels_ = channels;
            }
        }
        // Stored after the rate and channels and before the event, so the listener finds all three
        // in place when it is told.
        audio_codec_ = codec;
        audio_announced_ = true;
        listener_.event(RELAY_EVT_SRT_AUDIO_INFO);
    }
    listener_.audio(payload, size);
}

} // namespace

namespace {

// The value of `key` in a query "a=1&b=2", percent-decoded; false when absent.
bool query_value(const char* query, const char* key, std::string& out)
{
    const size_t key_len = std::strlen(key);
    const char* p = query;
    while (p != nullptr && *p != '\0') {
        const char* end = std::strchr(p, '&');
        const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        // The length check keeps the look at `p[key_len]` inside this item, and the '=' there
        // makes the whole name match: "latency" does not match "latencyx=5". The first item with
        // the key wins.
        if (len > key_len && std::strncmp(p, key, key_len) == 0 && p[key_len] == '=') {
            // One byte longer than the encoded value, which leaves room for a terminator:
            // "latency=120" has 11 characters, 7 of them the key, so 4 bytes for a value of 3.
            // Decoding does not lengthen the text, and the string is then cut to the decoded
            // length.
            std::string decoded(len - key_len, '\0');
            decoded.resize(url_decode(decoded.data(), p + key_len + 1, len - key_len - 1));
            out = std::move(decoded);
            return true;
        }
        p = end ? end + 1 : nullptr;
    }
    return false;
}

// A whole decimal number, nothing around it.
bool whole_number(const std::string& text, int& out)
{
    const char* const end = text.data() + text.size();
    // from_chars takes no leading space or plus sign and reports overflow, and the comparison of
    // `at` with the end refuses "120ms". In that case `out` has already been set to 120, so it
    // must not be used when the result is false.
    const auto [at, ec] = std::from_chars(text.data(), end, out);
    return !text.empty() && ec == std::errc() && at == end;
}

} // namespace

// Starts from default options, so nothing of an earlier parse remains, and a path without a query
// is valid. On false, `out` may be partly filled and is not to be used.
bool srt_parse_options(const char* path, SrtOptions& out, const char** bad)
{
    out = SrtOptions {};
    const char* query = std::strchr(path, '?');
    if (query == nullptr) {
        return true;
    }
    ++query;
    // `bad` may be null when the caller does not want the name. The names are string literals, so
    // the pointer stays valid after the return.
    const auto fail = [bad](const char* name) {
        if (bad != nullptr) {
            *bad = name;
        }
        return false;
    };
    std::string value;
    if (query_value(query, "streamid", value)) {
        // Cut after decoding, so the limit counts the bytes that are sent and not their
        // percent-encoded form.
        out.stream_id = value.substr(0, kMaxStreamId);
    }
    // libsrt's bounds: a shorter or longer passphrase is refused when set,
    // and the call would then go out unencrypted.
    if (query_value(query, "passphrase", out.passphrase)
        && (out.passphrase.size() < kMinPassphrase || out.passphrase.size() > kMaxPassphrase)) {
        return fail("passphrase");
    }
    // The key lengths are in bytes, for AES-128, AES-192 and AES-256; 0 leaves the choice to
    // libsrt.
    if (query_value(query, "pbkeylen", value)
        && (!whole_number(value, out.pbkeylen)
            || (out.pbkeylen != 0 && out.pbkeylen != 16 && out.pbkeylen != 24 && out.pbkeylen != 32))) {
        return fail("pbkeylen");
    }
    if (query_value(query, "latency", value) && (!whole_number(value, out.latency_ms) || out.latency_ms < 0)) {
        return fail("latency");
    }
    return true;
}

// Leaves out control characters, so that a stream id cannot break up a log line. Bytes from 0x80
// up are kept, which lets UTF-8 through. The result is always terminated unless `size` is 0: with
// a size of 4, an id of "a", a newline and "bcd" becomes "abc".
void srt_loggable_stream_id(const char* id, char* out, size_t size)
{
    if (size == 0) {
        return;
    }
    size_t n = 0;
    for (const char* p = id; *p != '\0' && n + 1 < size; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7F) {
            out[n++] = static_cast<char>(c);
        }
    }
    out[n] = '\0';
}

std::unique_ptr<ProtocolClient> make_srt_client(ProtocolListener& listener, const ClientOptions&)
{
    return std::make_unique<SrtClient>(listener);
}
