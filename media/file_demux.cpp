#include "media/file_demux.h"

#include "base/log.h"
#include "bitstream/nal.h"
#include "media/annexb_rewrite.h"
#include "media/audio_decoder.h"
#include "media/audio_encoder/audio_encoder.h"
#include "media/codec_map.h"
#include "media/demux_fmtp.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"
#include "rtp/rtp_jpeg_scan.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace {

constexpr double kDefaultFrameRate = 25.0;
// Samples per frame reported for audio that goes out as stored (one AAC frame).
constexpr int kStoredAudioSamples = 1024;

bool is_h26x(AVCodecID id) { return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC; }

struct BsfFreer {
    void operator()(AVBSFContext* ctx) const { av_bsf_free(&ctx); }
};

// Runs the codec parameters through an mp4-to-Annex-B filter once, only so
// that the extradata comes back as start-code separated parameter sets; the
// filter never sees a packet. A filter this build lacks is no failure.
bool annexb_extradata(AVCodecParameters* par, const char* filterName)
{
    const AVBitStreamFilter* filter = av_bsf_get_by_name(filterName);
    if (!filter) {
        return true;
    }
    AVBSFContext* raw = nullptr;
    if (av_bsf_alloc(filter, &raw) < 0) {
        return false;
    }
    std::unique_ptr<AVBSFContext, BsfFreer> bsf(raw);
    if (avcodec_parameters_copy(bsf->par_in, par) < 0 || av_bsf_init(bsf.get()) < 0) {
        return false;
    }
    return avcodec_parameters_copy(par, bsf->par_out) >= 0;
}

// Width of the NAL length prefixes of an hvcC record (its byte 21), or 4
// when the record is too short to say.
int hvcc_length_size(const uint8_t* extradata, int size)
{
    constexpr int kHvccMinSize = 23;
    return size >= kHvccMinSize ? (extradata[21] & 3) + 1 : 4;
}

bool starts_with_startcode(const uint8_t* p, uint32_t size)
{
    return (size >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1)
        || (size >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

char* to_malloced(const std::string& line) { return line.empty() ? nullptr : strdup(line.c_str()); }

// Owners of the transcoding objects: closing drains the codec first.
template <typename T>
void close_and_delete(T* object)
{
    if (object) {
        object->close();
        delete object;
    }
}

std::span<const uint8_t> extradata_of(const AVCodecParameters* par)
{
    if (!par || !par->extradata || par->extradata_size <= 0) {
        return {};
    }
    return {par->extradata, static_cast<size_t>(par->extradata_size)};
}

} // namespace

void CFileDemux::FormatContextCloser::operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }

void CFileDemux::PacketFreer::operator()(AVPacket* pkt) const { av_packet_free(&pkt); }

CFileDemux::CFileDemux(const char* name, unsigned int loops)
    : loopNums(loops)
    , packet(av_packet_alloc())
{
    std::memset(fileName, 0, sizeof(fileName));
    if (name) {
        std::strncpy(fileName, name, sizeof(fileName) - 1);
    }
    openFile(fileName);
}

CFileDemux::~CFileDemux()
{
    videoDecoder.reset();
    audioDecoder.reset();
    videoEncoder.reset();
    audioEncoder.reset();
    formatContext.reset();
}

int CFileDemux::openFile(const char* name)
{
    // A pass over a file that was replaced in between must not inherit the
    // previous layout.
    videoIndex = -1;
    audioIndex = -1;
    nalLengthSize = 0;
    firstPacket = {};

    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, name, nullptr, nullptr) < 0) {
        log_print(LL_ERROR, "avformat_open_input failed, %s\r\n", name);
        return 0;
    }
    formatContext.reset(raw);
    avformat_find_stream_info(raw, nullptr);

    // No early exit: the last stream of each kind wins.
    for (unsigned int i = 0; i < raw->nb_streams; ++i) {
        const AVMediaType type = raw->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO) {
            videoIndex = static_cast<int>(i);
        } else if (type == AVMEDIA_TYPE_AUDIO) {
            audioIndex = static_cast<int>(i);
        }
    }

    if (videoIndex < 0) {
        return 1;
    }
    AVCodecParameters* par = raw->streams[videoIndex]->codecpar;
    if (!is_h26x(par->codec_id) || !par->extradata || par->extradata_size <= 8) {
        return 1;
    }
    paramSets = ParamSetInjector(to_video_codec(par->codec_id), ParamSetInjector::Rule::SkipCarriedAndRepeated);
    const uint8_t* ex = par->extradata;
    const char* filterName = nullptr;
    if (par->codec_id == AV_CODEC_ID_H264) {
        if (ex[0] == 1) { // avcC record
            nalLengthSize = (ex[4] & 3) + 1;
        }
        filterName = "h264_mp4toannexb";
    } else {
        if (ex[0] != 0 || ex[1] != 0 || ex[2] > 1) { // hvcC record
            nalLengthSize = hvcc_length_size(ex, par->extradata_size);
        }
        filterName = "hevc_mp4toannexb";
    }
    return annexb_extradata(par, filterName) ? 1 : 0;
}

const AVStream* CFileDemux::stream(int index) const
{
    if (!formatContext || index < 0 || static_cast<unsigned int>(index) >= formatContext->nb_streams) {
        return nullptr;
    }
    return formatContext->streams[index];
}

const AVCodecParameters* CFileDemux::videoParams() const
{
    const AVStream* st = stream(videoIndex);
    return st ? st->codecpar : nullptr;
}

const AVCodecParameters* CFileDemux::audioParams() const
{
    const AVStream* st = stream(audioIndex);
    return st ? st->codecpar : nullptr;
}

AVCodecID CFileDemux::getVideoCodec() const
{
    const AVCodecParameters* par = videoParams();
    return par ? par->codec_id : AV_CODEC_ID_NONE;
}

int CFileDemux::getWidth() const
{
    const AVCodecParameters* par = videoParams();
    return par ? par->width : 0;
}

int CFileDemux::getHeight() const
{
    const AVCodecParameters* par = videoParams();
    return par ? par->height : 0;
}

double CFileDemux::getFramerate() const
{
    const AVStream* st = stream(videoIndex);
    if (!st || st->avg_frame_rate.den <= 0) {
        return kDefaultFrameRate;
    }
    const auto inRange = [](double x) { return x >= 1.0 && x <= 60.0; };
    double x = static_cast<double>(st->avg_frame_rate.num) / st->avg_frame_rate.den;
    if (!inRange(x) && st->r_frame_rate.den > 0) {
        x = static_cast<double>(st->r_frame_rate.num) / st->r_frame_rate.den;
    }
    // Written so that a NaN also falls back: the pacing divides by this.
    return inRange(x) ? x : kDefaultFrameRate;
}

AVCodecID CFileDemux::getAudioCodec() const
{
    const AVCodecParameters* par = audioParams();
    return par ? par->codec_id : AV_CODEC_ID_NONE;
}

int CFileDemux::getSamplerate() const
{
    const AVCodecParameters* par = audioParams();
    return par ? par->sample_rate : 8000;
}

int CFileDemux::getChannels() const
{
    const AVCodecParameters* par = audioParams();
    return par ? par->ch_layout.nb_channels : 2;
}

int CFileDemux::setVideoFormat(int codec, int width, int height, int bitrate, double frameRate)
{
    const AVCodecParameters* par = videoParams();
    if (!par) {
        return 0;
    }
    videoTarget = {codec, width, height, bitrate, frameRate};
    jpegUndecided = false;
    if (par->codec_id == to_video_avcodecid(codec) && par->width == width && par->height == height) {
        // Pass-through: no codec objects. JPEG goes out as RTP/JPEG, which
        // cannot describe every JPEG; the first picture tells.
        jpegUndecided = par->codec_id == AV_CODEC_ID_MJPEG;
        return 1;
    }
    return openVideoTranscoder() ? 1 : 0;
}

bool CFileDemux::openVideoTranscoder()
{
    const AVCodecParameters* par = videoParams();
    if (!par) {
        return false;
    }
    CodecOwner<CVideoDecoder> decoder(new CVideoDecoder, close_and_delete<CVideoDecoder>);
    if (!decoder->init(par->codec_id, par->extradata, par->extradata_size, HW_DECODE_AUTO)) {
        return false;
    }
    decoder->callback = [](AVFrame* frame, void* user) {
        CFileDemux* self = static_cast<CFileDemux*>(user);
        if (self->videoEncoder) {
            self->videoEncoder->encode(frame);
        }
    };
    decoder->userData = this;

    CodecOwner<CVideoEncoder> encoder(new CVideoEncoder, close_and_delete<CVideoEncoder>);
    VideoEncodeParam param{};
    param.srcWidth = par->width;
    param.srcHeight = par->height;
    param.srcPixFmt = par->format;
    param.flip = 0;
    param.codec = videoTarget.codec;
    param.width = videoTarget.width;
    param.height = videoTarget.height;
    param.frameRate = videoTarget.frameRate;
    param.bitrate = videoTarget.bitrate;
    if (!encoder->init(&param)) {
        return false;
    }
    encoder->addCallback(
        [](uint8_t* data, int size, int timed, void* user) {
            if (size > 0) {
                static_cast<CFileDemux*>(user)->emit(data, static_cast<uint32_t>(size), 0, 0, timed);
            }
        },
        this);

    // Replacing objects of an earlier call closes those first.
    videoDecoder = std::move(decoder);
    videoEncoder = std::move(encoder);

    // The decoder learns the parameter sets before the first picture.
    if (par->extradata && par->extradata_size > 0) {
        videoDecoder->decode(par->extradata, par->extradata_size, 0);
    }
    return true;
}

// Decided once, at the first picture, for the whole session: a JPEG that
// RTP/JPEG cannot describe would be refused picture after picture, so the
// pictures are made baseline JPEGs of the same size instead.
void CFileDemux::decideJpegPassThrough(const uint8_t* data, uint32_t size)
{
    jpegUndecided = false;
    const RtpJpegVerdict verdict = rtp_jpeg_check(data, static_cast<int>(size));
    if (verdict.fit != RtpJpegFit::Reencode) {
        return; // carried as it is, or refused by the sender as before
    }
    log_print(LL_INFO, "%s, %s: RTP/JPEG cannot carry its pictures (%s), re-encoding them to baseline jpeg at %dx%d\r\n",
        "readFrame", fileName, verdict.reason, videoTarget.width, videoTarget.height);
    if (!openVideoTranscoder()) {
        log_print(LL_ERROR, "%s, jpeg re-encoder could not be made\r\n", "readFrame");
    }
}

bool CFileDemux::setAudioFormat(int codec, int sampleRate, int channels, int bitrate)
{
    const AVCodecParameters* par = audioParams();
    if (!par) {
        return false;
    }
    const int srcRate = par->sample_rate;
    const int srcChannels = par->ch_layout.nb_channels;

    CodecOwner<CAudioDecoder> decoder(new CAudioDecoder, close_and_delete<CAudioDecoder>);
    if (!decoder->init(par->codec_id, srcRate, srcChannels, par->bits_per_coded_sample)) {
        return false;
    }
    decoder->setCallback(
        [](AVFrame* frame, void* user) {
            CFileDemux* self = static_cast<CFileDemux*>(user);
            if (self->audioEncoder) {
                self->audioEncoder->encode(frame);
            }
        },
        this);

    CodecOwner<CAudioEncoder> encoder(new CAudioEncoder, close_and_delete<CAudioEncoder>);
    AudioEncodeParam param{};
    param.srcSampleRate = srcRate;
    param.srcChannels = srcChannels;
    param.srcSampleFmt = AV_SAMPLE_FMT_S16; // what the decoder delivers
    param.codec = codec;
    param.sampleRate = sampleRate;
    param.channels = channels;
    param.bitrate = bitrate;
    param.sampleFmt = AV_SAMPLE_FMT_S16;
    if (!encoder->init(&param)) {
        return false;
    }
    encoder->addCallback(
        [](uint8_t* data, int size, int samples, void* user) {
            CFileDemux* self = static_cast<CFileDemux*>(user);
            // Packets drained at the end state no sample count; each still
            // covers one codec frame (the encoder's delay).
            if (samples <= 0 && self->audioEncoder) {
                samples = self->audioEncoder->frameSize();
            }
            if (size > 0 && samples > 0) {
                self->emit(data, static_cast<uint32_t>(size), 1, samples, 1);
            }
        },
        this);

    audioDecoder = std::move(decoder);
    audioEncoder = std::move(encoder);
    return true;
}

void CFileDemux::setCallback(FileFrameCallback cb, void* user)
{
    callback = cb;
    userData = user;
}

int CFileDemux::readFrame()
{
    if (!packet || !formatContext) {
        return 0;
    }
    AVPacket* pkt = packet.get();
    const int ret = av_read_frame(formatContext.get(), pkt);
    if (ret == AVERROR_EOF) {
        ++loopCount;
        if (loopCount >= loopNums) {
            flushTranscoders();
            return 0;
        }
        return rewind();
    }
    if (ret < 0) {
        return 0;
    }
    if (!firstPacket.seen) {
        noteFirstPacket(pkt);
    }
    struct Unref {
        AVPacket* p;
        ~Unref() { av_packet_unref(p); }
    } const unref{pkt};

    if (!pkt->data || pkt->size <= 0) {
        return 1;
    }

    if (pkt->stream_index == videoIndex) {
        const AVStream* st = stream(videoIndex);
        // Decode time, else presentation time, relative to the file's start
        // (which is kept in microseconds, so it is brought to the stream's
        // time base first). Only the decoder uses it.
        int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        if (ts != AV_NOPTS_VALUE && formatContext->start_time != AV_NOPTS_VALUE) {
            ts -= av_rescale_q(formatContext->start_time, AV_TIME_BASE_Q, st->time_base);
        }

        uint8_t* data = pkt->data;
        uint32_t size = static_cast<uint32_t>(pkt->size);
        if (is_h26x(st->codecpar->codec_id)) {
            if (nalLengthSize > 0) {
                if (size >= static_cast<uint32_t>(nalLengthSize)) {
                    // The 4-byte rewrite happens in place: the buffer may be
                    // shared with the demuxer, so take a private copy first.
                    if (nalLengthSize == 4 && av_packet_make_writable(pkt) < 0) {
                        return 1;
                    }
                    const std::span<uint8_t> out =
                        annexb_from_length_prefixed(pkt->data, size, nalLengthSize, annexbBuffer);
                    data = out.data();
                    size = static_cast<uint32_t>(out.size());
                }
            } else if (!starts_with_startcode(data, size)) {
                log_print(LL_ERROR, "%s, unknown format\r\n", "readFrame");
                return 1;
            }
        }
        deliverVideo(data, size, ts);
    } else if (pkt->stream_index == audioIndex) {
        deliverAudio(pkt);
    }
    return 1;
}

bool CFileDemux::seekToStart()
{
    AVFormatContext* ctx = formatContext.get();
    // On a pipe a seek may even report success, served from what is still
    // buffered, and then read nothing more: such input is not sought at all.
    if (ctx->pb && (ctx->pb->seekable & AVIO_SEEKABLE_NORMAL) == 0) {
        return false;
    }
    // Back to the first packet itself, in its own stream's time: the file's
    // start time leaves out what lies before it, such as the priming frame
    // of AAC, and a seek by another stream's time may land behind that.
    const bool timed = firstPacket.time != AV_NOPTS_VALUE;
    const int64_t fileStart = ctx->start_time != AV_NOPTS_VALUE ? ctx->start_time : 0;
    if (av_seek_frame(ctx, timed ? firstPacket.stream : -1, timed ? firstPacket.time : fileStart,
            AVSEEK_FLAG_BACKWARD)
        >= 0) {
        return true;
    }
    // Raw elementary streams carry no timestamps to seek by, only positions.
    return firstPacket.pos >= 0 && (ctx->iformat->flags & AVFMT_NO_BYTE_SEEK) == 0
        && av_seek_frame(ctx, -1, firstPacket.pos, AVSEEK_FLAG_BYTE) >= 0;
}

void CFileDemux::noteFirstPacket(const AVPacket* pkt)
{
    firstPacket.seen = true;
    firstPacket.stream = pkt->stream_index;
    firstPacket.time = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    firstPacket.pos = pkt->pos;
}

int CFileDemux::rewind()
{
    // The pictures the decoder still holds are the end of the pass that just
    // finished: they go to the encoder now, before any of the next pass.
    if (videoDecoder) {
        videoDecoder->flush();
    }
    // Each pass goes out as the first did, parameter sets ahead of its first
    // frame, even when that frame begins with an SEI: a receiver that came
    // in late gets them at the latest there.
    paramSets.reset();
    // Going back to the start keeps the streams as probed, which a reopen
    // would probe again at a cost that shows when a short clip loops all day.
    if (seekToStart()) {
        return 1;
    }
    // A stream that cannot seek (a pipe, say) is read afresh instead.
    log_print(LL_WARN, "%s, cannot seek to the start of %s, opening it again\r\n", "readFrame", fileName);
    formatContext.reset();
    return openFile(fileName);
}

void CFileDemux::flushTranscoders()
{
    // The decoders still hold the last pictures (reordering delay) and the
    // audio of the last packet: they go out now, while the receiver is
    // still listening, and not at destruction.
    if (videoDecoder) {
        videoDecoder->close();
    }
    if (audioDecoder) {
        audioDecoder->close();
    }
    if (videoEncoder) {
        videoEncoder->close();
    }
    if (audioEncoder) {
        audioEncoder->close();
    }
}

void CFileDemux::deliverVideo(uint8_t* data, uint32_t size, int64_t timestamp)
{
    if (jpegUndecided) {
        decideJpegPassThrough(data, size);
    }
    // When transcoding, the encoder sends its own parameter sets.
    if (videoDecoder) {
        videoDecoder->decode(data, static_cast<int>(size), timestamp);
        return;
    }
    passThroughVideo(data, size);
}

void CFileDemux::passThroughVideo(uint8_t* data, uint32_t size)
{
    const AVCodecParameters* par = videoParams();
    // The extradata is sent as a frame of its own, so it must be in start-code
    // form; it stays an avcC/hvcC record only if this build lacks the
    // conversion filter, and then it is not sent at all.
    if (par && is_h26x(par->codec_id) && par->extradata && par->extradata_size > 8
        && starts_with_startcode(par->extradata, static_cast<uint32_t>(par->extradata_size))) {
        if (paramSets.before(std::span<const uint8_t>(data, size))) {
            emit(par->extradata, static_cast<uint32_t>(par->extradata_size), 0, 0, 0);
        }
    }
    emit(data, size, 0, 0, 1);
}

void CFileDemux::deliverAudio(AVPacket* pkt)
{
    if (audioEncoder) {
        // A demuxed packet already carries the padding the decoder needs.
        if (audioDecoder) {
            audioDecoder->decode(pkt);
        }
        return;
    }
    // Only reached when setAudioFormat was never called: the frames go out
    // as stored.
    emit(pkt->data, static_cast<uint32_t>(pkt->size), 1, kStoredAudioSamples, 1);
}

void CFileDemux::emit(uint8_t* data, uint32_t size, int kind, int samples, int timed)
{
    if (callback) {
        callback(data, size, kind, samples, timed, userData);
    }
}

char* CFileDemux::getVideoAuxSDPLine(int payloadType)
{
    if (videoEncoder) {
        return videoEncoder->getAuxSDPLine(payloadType);
    }
    const AVCodecParameters* par = videoParams();
    if (!par) {
        return nullptr;
    }
    const std::span<const uint8_t> ex = extradata_of(par);
    switch (par->codec_id) {
    case AV_CODEC_ID_H264: return to_malloced(fmtp_h264_line(payloadType, ex));
    case AV_CODEC_ID_MPEG4: return to_malloced(fmtp_mpeg4_line(payloadType, ex));
    case AV_CODEC_ID_HEVC: return to_malloced(fmtp_h265_line(payloadType, ex));
    default: return nullptr;
    }
}

char* CFileDemux::getAudioAuxSDPLine(int payloadType)
{
    if (audioEncoder) {
        return audioEncoder->getAuxSDPLine(payloadType);
    }
    const AVCodecParameters* par = audioParams();
    if (!par || par->codec_id != AV_CODEC_ID_AAC) {
        return nullptr;
    }
    return to_malloced(fmtp_aac_line(payloadType, extradata_of(par)));
}
