// The receiving half of the RTMP chunk stream layer; see rtmp_chunk_reader.h.
#include "rtmp/rtmp_chunk_reader.h"

#include <algorithm>
#include <cstring>

namespace {

// The largest chunk size the protocol allows (31 bits).
constexpr uint32_t kMaxChunkSize = 0x7FFFFFFF;
// A reassembly buffer beyond this is given back once its message is out, so
// that one large message does not stay held for the connection's life.
constexpr size_t kKeepCapacity = 1u << 20;

uint32_t be24(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

uint32_t be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | be24(p + 1);
}

// Used for the message stream id, the one header field sent low byte first: 01 00 00 00 is stream
// 1.
uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8
        | p[0];
}

} // namespace

// Failure is final: read() refuses every later call. The text is kept by pointer, so it must
// outlive the reader, as the string literals passed here do.
RtmpChunkReader::Result RtmpChunkReader::fail(const char* why)
{
    failed_ = true;
    error_ = why;
    return Result::kFailed;
}

bool RtmpChunkReader::set_chunk_size(uint32_t size)
{
    // Zero would leave chunk_left_ at zero after each header, and payload would then be parsed as
    // headers. A new size counts from the next chunk header; a chunk under way keeps its length.
    if (size == 0 || size > kMaxChunkSize) {
        return false;
    }
    chunk_size_ = size;
    return true;
}

void RtmpChunkReader::release(Stream& s)
{
    held_ -= s.body.capacity();
    // Swapping with an empty vector frees the memory, where clear() would keep the capacity that
    // held_ has just stopped counting.
    std::vector<uint8_t>().swap(s.body);
}

void RtmpChunkReader::abort(uint32_t chunk_stream)
{
    Stream* s = stream_for(chunk_stream, false);
    if (s == nullptr) {
        return;
    }
    s->partial = false;
    s->filled = 0;
    if (current_ == s) {
        // The rest of the chunk under way belongs to nothing now.
        current_ = nullptr;
        chunk_left_ = 0;
    }
}

// Finds the state of a chunk stream, or with `create` makes room for it: first by adding an entry
// up to the limit, then by reusing an idle one. A stream in reassembly is never evicted, so null
// can come back even when creating.
RtmpChunkReader::Stream* RtmpChunkReader::stream_for(uint32_t id, bool create)
{
    Stream* idle = nullptr;
    for (Stream& s : streams_) {
        if (s.used && s.id == id) {
            return &s;
        }
        // The least recently used stream without a message in reassembly
        // may make room for a new one.
        if (!s.partial && (idle == nullptr || !s.used || (idle->used && s.last_use < idle->last_use))) {
            idle = &s;
        }
    }
    if (!create) {
        return nullptr;
    }
    if (streams_.size() < limits_.streams) {
        // Reserved whole at once: the stream under way is held by pointer.
        streams_.reserve(limits_.streams);
        streams_.emplace_back();
        idle = &streams_.back();
    }
    if (idle == nullptr) {
        return nullptr;
    }
    // The buffer must be released before the entry is overwritten, or held_ would go on counting
    // its capacity.
    release(*idle);
    *idle = Stream {};
    idle->id = id;
    idle->used = true;
    return idle;
}

bool RtmpChunkReader::start_message(Stream& s)
{
    s.filled = 0;
    s.partial = s.header.length > 0;
    if (s.header.length > limits_.message) {
        return false;
    }
    return true;
}

// Parses one chunk header. kNeedMore has two meanings, told apart by `used`: zero means the header
// is not whole yet, more than zero means it was taken and payload follows. The caller passes at
// least one byte.
RtmpChunkReader::Result RtmpChunkReader::header(std::span<const uint8_t> in, size_t& used, RtmpMessage& msg)
{
    const uint8_t* p = in.data();
    const size_t n = in.size();
    size_t at = 1;
    const uint8_t fmt = p[0] >> 6;
    uint32_t id = p[0] & 0x3F;
    if (id == 0) {
        if (n < 2) {
            return Result::kNeedMore;
        }
        id = 64 + p[1];
        at = 2;
    } else if (id == 1) {
        if (n < 3) {
            return Result::kNeedMore;
        }
        // The three-byte form puts the low byte first: 01 10 02 gives 64 + 16 + 512 = 592.
        id = 64 + p[1] + 256u * p[2];
        at = 3;
    }
    // Type 0 carries timestamp, length, type and stream id (3 + 3 + 1 + 4); type 1 drops the
    // stream id, type 2 keeps only the timestamp, and type 3 has nothing.
    static constexpr size_t kHeaderBytes[4] = { 11, 7, 3, 0 };
    const size_t mh = kHeaderBytes[fmt];
    if (n < at + mh) {
        return Result::kNeedMore;
    }
    Stream* s = stream_for(id, fmt == 0);
    if (s == nullptr) {
        return fail(fmt == 0 ? "too many chunk streams with messages under way" : "a chunk continues an unknown stream");
    }
    const uint8_t* h = p + at;
    uint32_t ts_field = 0;
    // Type 3 has no timestamp field to look at, so it inherits whether four extended bytes follow.
    bool extended = s->extended;
    if (fmt <= 2) {
        ts_field = be24(h);
        extended = ts_field == 0xFFFFFF;
    }
    const size_t total = at + mh + (extended ? 4 : 0);
    if (n < total) {
        return Result::kNeedMore;
    }
    const uint32_t ts = extended ? be32(p + at + mh) : ts_field;
    // Header fields change only from here on, when the header is known to be whole. An incomplete
    // one is offered again, and a delta added earlier would count twice.
    s->last_use = ++uses_;
    s->extended = extended;
    // A type 3 chunk continues the message when one is partial and otherwise starts another with
    // the same length and type.
    const bool new_message = fmt <= 2 || !s->partial;
    if (fmt <= 1) {
        s->header.length = be24(h + 3);
        s->header.type = h[6];
    }
    if (fmt == 0) {
        s->header.stream_id = le32(h + 7);
        s->header.timestamp = ts;
        s->delta = 0;
    } else if (fmt <= 2) {
        s->delta = ts;
        s->header.timestamp += ts;
    } else if (new_message) {
        // A type 3 chunk that begins a message repeats the last delta.
        s->header.timestamp += s->delta;
    }
    s->header.chunk_stream = id;
    used = total;
    if (new_message) {
        // A new header in the middle of a message drops the partial one.
        if (!start_message(*s)) {
            return fail("a message is longer than the limit");
        }
        if (s->header.length == 0) {
            msg.header = s->header;
            msg.body = {};
            return Result::kMessage;
        }
    }
    current_ = s;
    // A 300-byte message at chunk size 128 comes as 128, 128 and 44 bytes.
    chunk_left_ = std::min(chunk_size_, s->header.length - s->filled);
    return Result::kNeedMore;
}

RtmpChunkReader::Result RtmpChunkReader::read(std::span<const uint8_t> in, size_t& used, RtmpMessage& msg)
{
    used = 0;
    if (failed_) {
        return Result::kFailed;
    }
    // The caller is done with the last body once it calls again, so only now may its buffer be
    // freed or written over.
    if (lent_ != nullptr) {
        if (lent_->body.capacity() > kKeepCapacity) {
            release(*lent_);
        }
        lent_ = nullptr;
    }
    while (used < in.size()) {
        if (chunk_left_ == 0) {
            size_t taken = 0;
            const Result r = header(in.subspan(used), taken, msg);
            used += taken;
            bytes_read_ += taken;
            // Stops on a result or when the header is incomplete; a header taken whole goes on to
            // its payload.
            if (r != Result::kNeedMore || taken == 0) {
                return r;
            }
            continue;
        }
        const size_t n = std::min<size_t>(chunk_left_, in.size() - used);
        if (current_ != nullptr) {
            Stream& s = *current_;
            const size_t need = static_cast<size_t>(s.filled) + n;
            if (need > s.body.capacity()) {
                // Grows with what arrives, not with what a header announced.
                const size_t want = std::min<size_t>(s.header.length, std::max(need, s.body.capacity() * 2));
                // held_ counts capacities, including buffers kept after their message, so the old
                // capacity is taken out before the new one is added. With exact reservations, a
                // 1000-byte message in 128-byte pieces grows through 128, 256, 512 and 1000.
                if (held_ - s.body.capacity() + want > limits_.held) {
                    return fail("the messages under way hold too many bytes");
                }
                held_ -= s.body.capacity();
                s.body.reserve(want);
                held_ += s.body.capacity();
            }
            // The size is never reduced between messages, so it may exceed `filled`; the span
            // handed out uses `filled` for that reason.
            if (s.body.size() < need) {
                s.body.resize(need);
            }
            std::memcpy(s.body.data() + s.filled, in.data() + used, n);
            s.filled += static_cast<uint32_t>(n);
        }
        used += n;
        bytes_read_ += n;
        chunk_left_ -= static_cast<uint32_t>(n);
        if (chunk_left_ == 0 && current_ != nullptr && current_->filled == current_->header.length) {
            Stream& s = *current_;
            current_ = nullptr;
            s.partial = false;
            lent_ = &s;
            msg.header = s.header;
            msg.body = std::span<uint8_t>(s.body.data(), s.filled);
            return Result::kMessage;
        }
        if (chunk_left_ == 0) {
            current_ = nullptr;
        }
    }
    return Result::kNeedMore;
}
