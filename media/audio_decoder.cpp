/*
 * Decodes audio packets and hands the resulting signed 16-bit interleaved frames to one callback.
 * Once init has opened a decoder, decodeBuffer wraps raw bytes in a reused packet for decode,
 * which sends it and passes each frame that comes out to deliver; deliver converts the sample
 * format where needed and calls back on the caller's thread. The object has no lock of its own, so
 * calls on it must not overlap. The callback's user data must stay valid until close has returned,
 * because close still drains frames into it.
 */
#include "media/audio_decoder.h"

#include "base/log.h"
#include "base/log_limit.h"
#include "media/codec_map.h"

#include <cstring>

CAudioDecoder::~CAudioDecoder()
{
    close();
}

bool CAudioDecoder::init(int codec, int sampleRate, int channels, int bitsPerSample)
{
    // A codec named by the system's number arrives over RTP, where G.726
    // code words are packed from the least significant bit of each octet,
    // as the encoder writes them.
    const AVCodecID id = to_audio_avcodecid(codec);
    return init(id == AV_CODEC_ID_ADPCM_G726 ? AV_CODEC_ID_ADPCM_G726LE : id, sampleRate, channels, bitsPerSample);
}

bool CAudioDecoder::init(AVCodecID codecId, int sampleRate, int channels, int bitsPerSample)
{
    // Drains the previous stream into the callback first. From here until the last lines opened
    // stays false, so a failed init leaves an object that ignores packets.
    close();
    m_pCodec = avcodec_find_decoder(codecId);
    if (m_pCodec == nullptr) {
        log_print(LL_ERROR, "%s, m_pCodec is NULL\r\n", "init");
        return false;
    }
    // Held locally until everything else has succeeded; an early return frees it through its
    // deleter.
    audio_av::CodecContextPtr ctx(avcodec_alloc_context3(m_pCodec));
    if (!ctx) {
        log_print(LL_ERROR, "%s, avcodec_alloc_context3 failed\r\n", "init");
        return false;
    }
    ctx->sample_rate = sampleRate;
    if (channels > 0) {
        av_channel_layout_default(&ctx->ch_layout, channels);
    }
    // The code word size fixes the bit rate at 8 kHz: 4 bits give 4 * 8000 = 32000 b/s, and 0
    // falls back to 2 bits and 16000.
    if (codecId == AV_CODEC_ID_ADPCM_G726 || codecId == AV_CODEC_ID_ADPCM_G726LE) {
        ctx->bits_per_coded_sample = bitsPerSample > 0 ? bitsPerSample : 2;
        ctx->bit_rate = bitsPerSample > 0 ? static_cast<int64_t>(bitsPerSample) * 8000 : 16000;
    }
    if (audio_av::open_locked(ctx.get(), m_pCodec) < 0) {
        log_print(LL_ERROR, "%s, avcodec_thread_open failed\r\n", "init");
        return false;
    }
    frame.reset(av_frame_alloc());
    packet.reset(av_packet_alloc());
    if (!frame || !packet) {
        log_print(LL_ERROR, "%s, av_frame_alloc failed\r\n", "init");
        return false;
    }
    codecContext = std::move(ctx);
    outSampleRate = sampleRate;
    outChannels = channels;
    opened = true;
    return true;
}

int CAudioDecoder::decodeBuffer(const uint8_t* data, int length, int64_t timestamp)
{
    if (!opened || data == nullptr || length <= 0) {
        return 0;
    }
    // Decoders read whole words and may run past the end of the input, so
    // libavcodec wants zeroed padding behind every packet.
    const size_t need = static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE;
    // Only ever grows, so a steady stream stops allocating after its largest packet.
    if (padded.size() < need) {
        padded.resize(need);
    }
    std::memcpy(padded.data(), data, static_cast<size_t>(length));
    std::memset(padded.data() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);

    AVPacket* pkt = packet.get();
    av_packet_unref(pkt);
    pkt->data = padded.data();
    pkt->size = length;
    pkt->pts = timestamp;
    pkt->dts = timestamp;
    const int ret = decode(pkt);
    // The packet only borrowed the bytes in padded; clearing the pointer keeps a later call from
    // seeing stale data.
    pkt->data = nullptr;
    pkt->size = 0;
    return ret;
}

int CAudioDecoder::decode(AVPacket* pkt)
{
    if (!opened) {
        return 0;
    }
    // A null packet switches the decoder to draining: it gives out what it holds and then takes no
    // more input, so decoding further needs a new init.
    if (avcodec_send_packet(codecContext.get(), pkt) < 0) {
        LOG_LIMITED(LL_ERROR, "%s, error submitting the packet to the decoder\r\n", "decode");
        return 0;
    }
    // One packet may yield no frame or several. EAGAIN (more input wanted) and EOF (fully drained)
    // are both the normal end.
    for (;;) {
        const int ret = avcodec_receive_frame(codecContext.get(), frame.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return 1;
        }
        if (ret < 0) {
            LOG_LIMITED(LL_ERROR, "%s, error during decoding\r\n", "decode");
            return 0;
        }
        deliver(frame.get());
        av_frame_unref(frame.get());
    }
}

int CAudioDecoder::deliver(AVFrame* decoded)
{
    if (decoded->format == outSampleFmt) {
        if (callback != nullptr) {
            callback(decoded, userData);
        }
        return 1;
    }
    if (!resampler) {
        resampler.reset(swr_alloc());
        if (!resampler) {
            return 0;
        }
    }
    if (!outFrame) {
        outFrame.reset(av_frame_alloc());
        if (!outFrame) {
            return 0;
        }
    }
    AVFrame* out = outFrame.get();
    // The conversion is set up from the frames themselves (same rate and
    // layout, 16-bit interleaved out), and again whenever they change: a
    // stream whose channel count or rate differs from what init was told
    // would otherwise never convert, and all its audio would be lost.
    int ret = 0;
    // A resampler without a configuration takes one from the two frames. If a later frame differs,
    // the first attempt reports the change, swr_close drops the old setup and the second attempt
    // configures afresh. The output fields are refilled each time because the unref clears them.
    for (int attempt = 0; attempt < 2; attempt++) {
        out->sample_rate = decoded->sample_rate;
        av_channel_layout_uninit(&out->ch_layout);
        if (av_channel_layout_copy(&out->ch_layout, &decoded->ch_layout) < 0) {
            return 0;
        }
        out->format = outSampleFmt;
        ret = swr_convert_frame(resampler.get(), out, decoded);
        const bool changed = ret == AVERROR_INPUT_CHANGED || ret == AVERROR_OUTPUT_CHANGED
            || ret == (AVERROR_INPUT_CHANGED | AVERROR_OUTPUT_CHANGED);
        if (!changed) {
            break;
        }
        av_frame_unref(out);
        swr_close(resampler.get());
    }
    if (ret >= 0) {
        out->pts = decoded->pts;
        out->pkt_dts = decoded->pkt_dts;
        if (callback != nullptr) {
            callback(out, userData);
        }
    }
    av_frame_unref(out);
    return ret >= 0 ? 1 : 0;
}

void CAudioDecoder::close()
{
    // Draining has to come before the resets, since decode still uses the context, the frame and
    // the opened flag.
    if (opened && codecContext && codecContext->codec != nullptr) {
        decode(nullptr);
    }
    codecContext.reset();
    frame.reset();
    outFrame.reset();
    resampler.reset();
    packet.reset();
    opened = false;
}
