// The RTSP client's parameter sets: sending the SDP's sets through the video
// callback and copying them (or those the stream carried) out for the owner,
// under the client's locks.

#include "rtsp/rtsp_client.h"

#include "rtsp/rtsp_pull.h"
#include "rtsp/rtsp_request.h"

// Each call hands the session record to a free function while session_lock_ is held, so an RTSP
// answer being applied cannot change it midway. The H.264 and H.265 getters also take rx_lock_,
// second, because received media is processed under that lock.
void CRtspClient::send_h264_params()
{
    // The :: in the call below picks the free function; without it, lookup would stop at this
    // member, which takes no arguments.
    std::lock_guard<std::mutex> guard(session_lock_);
    ::send_h264_params(&machine_.s, *this);
}

void CRtspClient::send_h265_params()
{
    std::lock_guard<std::mutex> guard(session_lock_);
    ::send_h265_params(&machine_.s, *this);
}

bool CRtspClient::get_h264_params(uint8_t* sps, int* sps_len, uint8_t* pps, int* pps_len)
{
    if (!sps || !sps_len || !pps || !pps_len) {
        return false;
    }
    // Each length travels both ways: the caller's value goes in beside its buffer, and the
    // resulting size is written back even when the call returns false.
    RtspParamOut s_out { sps, *sps_len };
    RtspParamOut p_out { pps, *pps_len };
    bool ok;
    {
        std::lock_guard<std::mutex> guard(session_lock_);
        std::lock_guard<std::mutex> rx_guard(rx_lock_);
        ok = ::get_h264_params(&machine_.s, s_out, p_out);
    }
    *sps_len = s_out.size;
    *pps_len = p_out.size;
    return ok;
}

bool CRtspClient::get_h265_params(
    uint8_t* sps, int* sps_len, uint8_t* pps, int* pps_len, uint8_t* vps, int* vps_len)
{
    if (!sps || !sps_len || !pps || !pps_len || !vps || !vps_len) {
        return false;
    }
    RtspParamOut s_out { sps, *sps_len };
    RtspParamOut p_out { pps, *pps_len };
    RtspParamOut v_out { vps, *vps_len };
    bool ok;
    {
        std::lock_guard<std::mutex> guard(session_lock_);
        std::lock_guard<std::mutex> rx_guard(rx_lock_);
        ok = ::get_h265_params(&machine_.s, s_out, p_out, v_out);
    }
    *sps_len = s_out.size;
    *pps_len = p_out.size;
    *vps_len = v_out.size;
    return ok;
}

bool CRtspClient::get_mp4_params(char* text, int size)
{
    if (!text || size <= 0) {
        return false;
    }
    // Unlike the getters above, this one does not take rx_lock_.
    std::lock_guard<std::mutex> guard(session_lock_);
    return get_mp4v_fmtp(&machine_.s, text, size);
}
