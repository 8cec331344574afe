/*
 * Fills a directory with JPEG pictures through ffmpeg and launches the Python server that serves
 * such a directory; the stream URL is built from the port of that running process.
 */
#include "support/mjpeg_camera.h"

#include "support/media_tools.h"
#include "support/test_util.h"

namespace vxtest {

const std::string& mjpeg_test_frames()
{
    static TempDir dir;
    // Initialized on the first call only; dir comes first because the output pattern needs its
    // path.
    static const bool made
        = ffmpeg("-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 50 -q:v 5 -huffman default " + dir.file("%04d.jpg"));
    (void)made;
    return dir.path();
}

std::unique_ptr<PeerScript> start_mjpeg_camera(const std::string& frames, const std::vector<std::string>& extra)
{
    std::vector<std::string> args = { "--frames", frames };
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<PeerScript>("mjpeg_http_server.py", args);
}

std::string mjpeg_camera_url(const PeerScript& camera)
{
    return "http://127.0.0.1:" + std::to_string(camera.port()) + "/video.mjpg";
}

} // namespace vxtest
