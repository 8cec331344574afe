/*
 * Encodes audio and passes the packets to a list of subscribers. encode takes frames and
 * encodeBuffer wraps raw interleaved bytes as one; the resampler, present only if source and codec
 * formats differ, converts them. bufferFrame then collects samples until a whole codec frame is
 * there, encodeInternal runs the encoder and deliver calls the subscribers. init must succeed
 * before any of this, and close drains the encoder to them. Only the subscriber list is under a
 * lock here, so the encoding calls must not overlap, and a callback must not add or remove
 * subscribers while the list is being walked.
 */
#include "media/audio_encoder/audio_encoder.h"

#include "base/log.h"
#include "media/audio_encoder/adts.h"
#include "media/codec_map.h"
#include "media/demux_fmtp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>

extern "C" {
#include <libavutil/opt.h>
}

namespace {

// Samples per plane the accumulation buffer holds, in codec frames.
constexpr int kBufferedFrames = 64;
// What the codec-less PCM encoders (G.711) are fed at a time.
constexpr int kDefaultFrameSize = 1024;

// What an encoder needs beyond libavcodec's defaults, by the codec table's
// id; a codec without a row is opened as it is, at one bit per sample and
// channel when no bit rate is configured.
struct EncoderRow {
    AVCodecID id;
    // The encoder opened instead; NONE: `id` itself.
    AVCodecID encoder = AV_CODEC_ID_NONE;
    // The sample format it takes; NONE: the caller's.
    AVSampleFormat sample_fmt = AV_SAMPLE_FMT_NONE;
    int profile = FF_PROFILE_UNKNOWN;
    // Bit rate when none is configured: fixed (b/s), else this many bits
    // per sample and channel.
    int64_t fixed_bitrate = 0;
    // Numerator and denominator of the bits per sample and channel, so that a rate such as 16/7
    // stays in integers.
    int bits_num = 1;
    int bits_den = 1;
    // The configured rate only picks the code word size (G.726), which
    // then fixes the bit rate at 8 kHz.
    bool code_words = false;
};

// Looked up by the codec table's id, before encoder replaces it; a row for the substituted id
// would not be found through the original one.
constexpr EncoderRow kEncoderRows[] = {
    // G.726 over RTP packs the first code word into the least significant
    // bits of each octet (RFC 3551); libavcodec's little-endian variant
    // writes exactly that.
    { .id = AV_CODEC_ID_ADPCM_G726, .encoder = AV_CODEC_ID_ADPCM_G726LE, .code_words = true },
    { .id = AV_CODEC_ID_ADPCM_G722, .fixed_bitrate = 64000 },
    { .id = AV_CODEC_ID_PCM_ALAW, .bits_num = 8 },
    { .id = AV_CODEC_ID_PCM_MULAW, .bits_num = 8 },
    { .id = AV_CODEC_ID_AAC, .sample_fmt = AV_SAMPLE_FMT_FLTP, .profile = FF_PROFILE_AAC_LOW, .bits_num = 16,
        .bits_den = 7 },
};
constexpr int kG726SampleRate = 8000;

const EncoderRow& encoder_row(AVCodecID id)
{
    // Static, so that the returned reference stays valid after the call, as it does for the table
    // rows.
    static constexpr EncoderRow kDefaults { .id = AV_CODEC_ID_NONE };
    const auto* it = std::find_if(
        std::begin(kEncoderRows), std::end(kEncoderRows), [&](const EncoderRow& r) { return r.id == id; });
    return it != std::end(kEncoderRows) ? *it : kDefaults;
}

int64_t automatic_bitrate(const EncoderRow& row, int channels, int sampleRate)
{
    // Widened before multiplying, and divided last to keep precision. A-law at 8000 Hz mono gives
    // 8000 * 8 / 1 = 64000 b/s; AAC at 44100 Hz stereo gives 88200 * 16 / 7 = 201600.
    const int64_t c = static_cast<int64_t>(channels) * sampleRate;
    return row.fixed_bitrate != 0 ? row.fixed_bitrate : c * row.bits_num / row.bits_den;
}

// Tests the 12 sync bits and that the two layer bits are zero; the version and CRC bits are masked
// out. FF F1 and FF F9 pass, while FF FB, an MPEG layer III header, does not.
bool starts_with_adts_sync(std::span<const uint8_t> data)
{
    return data.size() >= 2 && data[0] == 0xFF && (data[1] & 0xF6) == 0xF0;
}

} // namespace

CAudioEncoder::~CAudioEncoder()
{
    close();
}

bool CAudioEncoder::init(const AudioEncodeParam* p)
{
    // Packets still inside a previous encoder go to the subscribers now. The subscriber list
    // itself is kept, so they need not register again after a new init.
    close();
    if (p == nullptr) {
        return false;
    }
    param = *p;
    const EncoderRow& row = encoder_row(to_audio_avcodecid(param.codec));
    codecId = row.encoder != AV_CODEC_ID_NONE ? row.encoder : to_audio_avcodecid(param.codec);
    if (row.sample_fmt != AV_SAMPLE_FMT_NONE) {
        // Overrides the caller's choice in param itself, so the later comparison with the source
        // format sees it: 16-bit input for AAC then gets a resampler to planar float.
        param.sampleFmt = row.sample_fmt;
    }
    // The accumulation buffer has two planes, and encodeBuffer derives the
    // sample count from the source layout: refuse what they cannot carry.
    if (param.channels < 1 || param.channels > 2 || param.sampleRate <= 0 || param.srcChannels < 1
        || param.srcSampleRate <= 0 || av_get_bytes_per_sample(static_cast<AVSampleFormat>(param.srcSampleFmt)) <= 0
        || av_get_bytes_per_sample(static_cast<AVSampleFormat>(param.sampleFmt)) <= 0) {
        log_print(LL_ERROR, "%s, invalid audio format, rate %d, channels %d\r\n", "init", param.sampleRate,
            param.channels);
        return false;
    }

    const AVCodec* codec = avcodec_find_encoder(codecId);
    if (codec == nullptr) {
        log_print(LL_ERROR, "avcodec_find_encoder failed, %d\r\n", static_cast<int>(codecId));
        return false;
    }
    audio_av::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        log_print(LL_ERROR, "avcodec_alloc_context3 failed\r\n");
        return false;
    }
    ctx->codec_type = AVMEDIA_TYPE_AUDIO;
    ctx->codec_id = codecId;
    ctx->sample_rate = param.sampleRate;
    ctx->time_base = AVRational{1, param.sampleRate};
    av_channel_layout_default(&ctx->ch_layout, param.channels);
    ctx->sample_fmt = static_cast<AVSampleFormat>(param.sampleFmt);
    ctx->qblur = 0.5f;
    // Asks for the codec configuration in extradata instead of in the stream. getAuxSDPLine reads
    // it there, and deliver takes empty extradata as one sign that the encoder keeps ADTS headers
    // in its packets.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (ctx->priv_data != nullptr) {
        // Shared with the video encoders; audio encoders lack them and ignore them.
        av_opt_set(ctx->priv_data, "preset", "superfast", 0);
        av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    }
    // The configured rate is in kbit/s, so 64 becomes 64000; zero or less selects the automatic
    // rate.
    ctx->bit_rate = param.bitrate > 0 ? static_cast<int64_t>(param.bitrate) * 1000
                                      : automatic_bitrate(row, param.channels, param.sampleRate);
    if (row.profile != FF_PROFILE_UNKNOWN) {
        ctx->profile = row.profile;
    }
    // Replaces the bit rate set just above: a 4-bit code word gives 4 * 8000 = 32000 b/s, whatever
    // rate was configured.
    if (row.code_words) {
        ctx->bits_per_coded_sample = g726_code_bits(param.bitrate);
        ctx->bit_rate = static_cast<int64_t>(ctx->bits_per_coded_sample) * kG726SampleRate;
    }

    if (audio_av::open_locked(ctx.get(), codec) < 0) {
        log_print(LL_ERROR, "avcodec_thread_open failed, audio encoder\r\n");
        return false;
    }

    encodeFrame.reset(av_frame_alloc());
    inputFrame.reset(av_frame_alloc());
    if (!encodeFrame || !inputFrame) {
        return false;
    }

    // When all three match, resampler stays null from close, and encode takes that as the sign to
    // buffer frames directly.
    if (param.srcSampleRate != param.sampleRate || param.srcChannels != param.channels
        || param.srcSampleFmt != param.sampleFmt) {
        AVChannelLayout outLayout;
        AVChannelLayout inLayout;
        av_channel_layout_default(&outLayout, param.channels);
        av_channel_layout_default(&inLayout, param.srcChannels);
        SwrContext* swr = nullptr;
        const int ret = swr_alloc_set_opts2(&swr, &outLayout, static_cast<AVSampleFormat>(param.sampleFmt),
            param.sampleRate, &inLayout, static_cast<AVSampleFormat>(param.srcSampleFmt), param.srcSampleRate, 0,
            nullptr);
        // Takes ownership before ret is looked at, so each failure path releases the context.
        resampler.reset(swr);
        if (ret >= 0) {
            // Mixing channels down to a float target would otherwise go past
            // full scale (a loud stereo source clips at the receiver), while
            // integer targets are already kept within it.
            av_opt_set_double(swr, "rematrix_maxval", 1.0, 0);
        }
        // The mixing matrix is built in swr_init, so rematrix_maxval has to be set before it.
        if (ret < 0 || swr_init(resampler.get()) < 0) {
            log_print(LL_ERROR, "%s, swr_init failed\r\n", "init");
            resampler.reset();
            return false;
        }
    }

    // Encoders that accept any number of samples leave frame_size at 0 after opening.
    // bufferFrame's loop subtracts this value per round, so it must be positive for the loop to
    // end.
    if (ctx->frame_size <= 0) {
        ctx->frame_size = kDefaultFrameSize;
    }
    const int bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(param.sampleFmt));
    // Bytes per plane, counted as if all channels were interleaved. With 1024-sample frames,
    // 16-bit mono gives 1024 * 64 * 1 * 2 = 131072 bytes, or 65536 samples. Planar stereo gives
    // each of its two planes the full size, hence room for twice as many frames.
    m_AudioBuffer.tlen = ctx->frame_size * kBufferedFrames * param.channels * bps;
    for (auto& plane : m_AudioBuffer.data) {
        plane.assign(static_cast<size_t>(m_AudioBuffer.tlen), 0);
    }
    m_AudioBuffer.size[0] = m_AudioBuffer.size[1] = 0;
    m_AudioBuffer.samples = 0;

    packet.reset(av_packet_alloc());
    if (!packet) {
        log_print(LL_ERROR, "could not allocate the packet\r\n");
        return false;
    }
    codecContext = std::move(ctx);
    overflowLogged = false;
    // Set last: after any earlier return the encoding calls do nothing and return 0.
    opened = true;
    return true;
}

// Describes the samples only; the caller attaches the data pointers. The old channel layout is
// released before the new one is written, as the frames are reused.
void CAudioEncoder::setFrameFormat(AVFrame* frame, int nbSamples, int format, int channels, int rate) const
{
    frame->nb_samples = nbSamples;
    frame->format = format;
    frame->sample_rate = rate;
    av_channel_layout_uninit(&frame->ch_layout);
    av_channel_layout_default(&frame->ch_layout, channels);
    frame->key_frame = 1;
}

int CAudioEncoder::encode(AVFrame* frame)
{
    if (!opened || frame == nullptr) {
        return 0;
    }
    // Without a resampler the frame must already be in the codec's format and channel count;
    // bufferFrame refuses it otherwise.
    if (!resampler) {
        return bufferFrame(frame);
    }
    if (!resampledFrame) {
        resampledFrame.reset(av_frame_alloc());
        if (!resampledFrame) {
            return 0;
        }
    }
    AVFrame* out = resampledFrame.get();
    out->sample_rate = param.sampleRate;
    av_channel_layout_uninit(&out->ch_layout);
    av_channel_layout_default(&out->ch_layout, param.channels);
    out->format = param.sampleFmt;
    // out carries no buffers, so the conversion allocates them to fit. The unref afterwards frees
    // them and clears the fields, which is why they are filled in on every call. A rate change
    // makes the output count vary, and bufferFrame evens that out.
    if (swr_convert_frame(resampler.get(), out, frame) < 0) {
        av_frame_unref(out);
        return 0;
    }
    const int ret = bufferFrame(out);
    av_frame_unref(out);
    return ret;
}

int CAudioEncoder::encodeBuffer(uint8_t* data, int size)
{
    if (!opened || data == nullptr || size <= 0) {
        return 0;
    }
    // Not zero, since init refuses a source without channels or with a format of unknown size.
    const int frameBytes = param.srcChannels * av_get_bytes_per_sample(static_cast<AVSampleFormat>(param.srcSampleFmt));
    // Trailing bytes short of a whole sample instant are ignored: 1023 bytes of 16-bit stereo, 4
    // bytes each, make 255 samples and leave 3 bytes out.
    const int samples = size / frameBytes;
    if (samples <= 0) {
        return 0;
    }
    AVFrame* in = inputFrame.get();
    setFrameFormat(in, samples, param.srcSampleFmt, param.srcChannels, param.srcSampleRate);
    // The frame borrows the caller's bytes for this call only; the pointer is cleared again below
    // so that inputFrame never refers to memory the caller may free.
    in->data[0] = data;
    in->linesize[0] = size;
    in->extended_data = in->data;
    const int ret = encode(in);
    in->data[0] = nullptr;
    return ret;
}

// Drops the oldest held samples so that incoming more will fit. The caller has already cut
// incoming to the capacity. With room for 65536, 1000 held and 65000 coming, the excess is 464, so
// 464 go and 536 stay.
void CAudioEncoder::makeRoom(int incoming, int bytesPerSample, int planes)
{
    // bytesPerSample: bytes one sample instant takes in plane 0.
    const int capacity = m_AudioBuffer.tlen / bytesPerSample;
    const int excess = m_AudioBuffer.samples + incoming - capacity;
    if (excess <= 0) {
        return;
    }
    // One warning per init; bufferFrame shares the flag for the samples it skips.
    if (!overflowLogged) {
        log_print(LL_WARN, "%s, audio buffer full, oldest samples dropped\r\n", "bufferFrame");
        overflowLogged = true;
    }
    const int drop = std::min(excess, m_AudioBuffer.samples);
    for (int i = 0; i < planes; i++) {
        const int bytes = drop * bytesPerSample;
        // Source and destination overlap, hence memmove. The sizes and the sample count must
        // shrink together, since the next append position comes from size and the number of frames
        // to encode from samples.
        std::memmove(m_AudioBuffer.data[i].data(), m_AudioBuffer.data[i].data() + bytes,
            static_cast<size_t>(m_AudioBuffer.size[i] - bytes));
        m_AudioBuffer.size[i] -= bytes;
    }
    m_AudioBuffer.samples -= drop;
}

int CAudioEncoder::bufferFrame(const AVFrame* frame)
{
    const auto fmt = static_cast<AVSampleFormat>(param.sampleFmt);
    if (frame->format != param.sampleFmt || frame->ch_layout.nb_channels != param.channels) {
        // Only frames in the codec's own layout can be appended as bytes.
        log_print(LL_ERROR, "%s, frame format %d/%d channels does not match the encoder\r\n", "bufferFrame",
            frame->format, frame->ch_layout.nb_channels);
        return 0;
    }
    const int bps = av_get_bytes_per_sample(fmt);
    // Planar mono is laid out just like interleaved mono, so it counts as one plane. Stereo planar
    // float takes 4 bytes per instant in each of two planes, 16-bit interleaved stereo 4 bytes in
    // one.
    const bool twoPlanes = av_sample_fmt_is_planar(fmt) && param.channels > 1;
    const int planes = twoPlanes ? 2 : 1;
    const int perInstant = twoPlanes ? bps : bps * param.channels;
    const int frameSize = codecContext->frame_size;

    int incoming = frame->nb_samples;
    if (incoming <= 0) {
        return 1;
    }
    // More than the buffer holds keeps the newest samples: skip the front of
    // the input that could never fit, then make room by dropping held ones.
    const int capacity = m_AudioBuffer.tlen / perInstant;
    // With room for 65536, a frame of 70000 loses its first 4464 samples. What remains fills the
    // buffer exactly, so makeRoom then drops everything held.
    const int skip = std::max(0, incoming - capacity);
    incoming -= skip;
    if (skip > 0 || m_AudioBuffer.samples + incoming > capacity) {
        if (skip > 0 && !overflowLogged) {
            log_print(LL_WARN, "%s, audio buffer full, oldest samples dropped\r\n", "bufferFrame");
            overflowLogged = true;
        }
        makeRoom(incoming, perInstant, planes);
    }
    for (int i = 0; i < planes; i++) {
        const int bytes = incoming * perInstant;
        std::memcpy(m_AudioBuffer.data[i].data() + m_AudioBuffer.size[i],
            frame->extended_data[i] + static_cast<size_t>(skip) * perInstant, static_cast<size_t>(bytes));
        m_AudioBuffer.size[i] += bytes;
    }
    m_AudioBuffer.samples += incoming;
    if (m_AudioBuffer.samples < frameSize) {
        return 1;
    }

    int ret = 1;
    const int frameBytes = frameSize * perInstant;
    // Leaves less than one codec frame behind, which waits for the next call.
    while (m_AudioBuffer.samples >= frameSize) {
        AVFrame* out = encodeFrame.get();
        setFrameFormat(out, frameSize, param.sampleFmt, param.channels, param.sampleRate);
        for (int i = 0; i < planes; i++) {
            // encodeFrame points straight into the buffer and owns nothing. libavcodec copies the
            // data of such a frame if it needs it longer, so the samples may be moved once
            // encodeInternal returns.
            out->data[i] = m_AudioBuffer.data[i].data();
            out->linesize[i] = frameBytes;
        }
        out->extended_data = out->data;
        ret = encodeInternal(out);
        for (int i = 0; i < planes; i++) {
            out->data[i] = nullptr;
            // The samples are taken out even when encoding failed, so the loop always advances and
            // a bad frame is not retried.
            m_AudioBuffer.size[i] -= frameBytes;
            std::memmove(m_AudioBuffer.data[i].data(), m_AudioBuffer.data[i].data() + frameBytes,
                static_cast<size_t>(m_AudioBuffer.size[i]));
        }
        m_AudioBuffer.samples -= frameSize;
    }
    return ret;
}

int CAudioEncoder::encodeInternal(AVFrame* frame)
{
    // Packets that come out while draining with a null frame are reported with a sample count of
    // 0.
    const int samples = frame != nullptr ? frame->nb_samples : 0;
    if (avcodec_send_frame(codecContext.get(), frame) < 0) {
        log_print(LL_ERROR, "error sending the frame to the encoder\r\n");
        return 0;
    }
    // An encoder may hold a frame back and return no packet, or return several at once; EAGAIN and
    // EOF end the loop as success.
    for (;;) {
        const int ret = avcodec_receive_packet(codecContext.get(), packet.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return 1;
        }
        if (ret < 0) {
            log_print(LL_ERROR, "error encoding audio frame\r\n");
            return 0;
        }
        if (packet->data != nullptr && packet->size > 0) {
            deliver(packet->data, packet->size, samples);
        } else {
            log_print(LL_WARN, "%s, data is null\r\n", "encodeInternal");
        }
        // Releases the bytes the subscribers were just given, so a callback must copy whatever it
        // wants to keep.
        av_packet_unref(packet.get());
    }
}

void CAudioEncoder::deliver(uint8_t* data, int size, int samples)
{
    const std::span<const uint8_t> bytes(data, static_cast<size_t>(size));
    // Held while the callbacks run, so a slow subscriber delays the others as well as addCallback
    // and delCallback.
    std::lock_guard lock(subscriberMutex);
    // An AAC encoder that keeps ADTS in band (no global header came out)
    // is split into its bare access units, which is what RTP carries.
    if (codecId == AV_CODEC_ID_AAC && codecContext->extradata_size <= 0 && starts_with_adts_sync(bytes)) {
        bool complete = false;
        for (const auto unit : adts_split(bytes, &complete)) {
            if (unit.empty()) {
                continue;
            }
            for (const auto& s : subscribers) {
                // The callback type takes a mutable pointer, hence the cast; the unit lies inside
                // the packet, not in a copy. Each unit is passed with the same sample count, that
                // of the frame last sent.
                s.callback(const_cast<uint8_t*>(unit.data()), static_cast<int>(unit.size()), samples, s.userData);
            }
        }
        // Units before the malformed one have already been delivered; only the rest of the buffer
        // is lost.
        if (!complete) {
            log_print(LL_WARN, "%s, malformed ADTS frame dropped\r\n", "encodeInternal");
        }
        return;
    }
    for (const auto& s : subscribers) {
        s.callback(data, size, samples, s.userData);
    }
}

void CAudioEncoder::addCallback(AudioEncoderCallback callback, void* userData)
{
    if (callback == nullptr) {
        return;
    }
    std::lock_guard lock(subscriberMutex);
    // Callback and user data together identify a subscriber: one function may be registered with
    // several objects, while repeating the same pair has no effect.
    const auto same = [&](const Subscriber& s) { return s.callback == callback && s.userData == userData; };
    if (std::find_if(subscribers.begin(), subscribers.end(), same) == subscribers.end()) {
        subscribers.push_back({callback, userData});
    }
}

// Waits for a delivery in progress on another thread, so once this returns the pair is no longer
// called and its user data may be released. An unknown pair is ignored.
void CAudioEncoder::delCallback(AudioEncoderCallback callback, void* userData)
{
    std::lock_guard lock(subscriberMutex);
    std::erase_if(subscribers, [&](const Subscriber& s) { return s.callback == callback && s.userData == userData; });
}

// Builds the line from the AAC configuration in extradata, which exists only between init and
// close. Returns null for other codecs or when there is no configuration; otherwise the string
// comes from strdup and the caller must free() it.
char* CAudioEncoder::getAuxSDPLine(int payloadType)
{
    if (codecId != AV_CODEC_ID_AAC || !codecContext || codecContext->extradata == nullptr
        || codecContext->extradata_size <= 0) {
        return nullptr;
    }
    const std::string line = fmtp_aac_line(payloadType,
        std::span<const uint8_t>(codecContext->extradata, static_cast<size_t>(codecContext->extradata_size)));
    return line.empty() ? nullptr : strdup(line.c_str());
}

void CAudioEncoder::close()
{
    // Has to run before the resets, because encodeInternal needs the context and the packet, and
    // deliver looks at the extradata. It drains what the encoder itself holds, not samples still
    // waiting in m_AudioBuffer.
    if (opened && codecContext && codecContext->codec != nullptr) {
        encodeInternal(nullptr);
    }
    codecContext.reset();
    encodeFrame.reset();
    inputFrame.reset();
    resampledFrame.reset();
    resampler.reset();
    packet.reset();
    for (auto& plane : m_AudioBuffer.data) {
        plane.clear();
        plane.shrink_to_fit();
    }
    m_AudioBuffer = SampleBuffer{};
    opened = false;
}
