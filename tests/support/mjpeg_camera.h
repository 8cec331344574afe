#pragma once
// The HTTP Motion-JPEG camera of the end-to-end tests
// (tests/peers/mjpeg_http_server.py serving a directory of JPEG files) and
// the pictures most of them serve.

#include "support/tunnel_peers.h"

#include <memory>
#include <string>
#include <vector>

namespace vxtest {

// 50 pictures of 640x360 (testsrc2, 0001.jpg on), made once per process.
const std::string& mjpeg_test_frames();

// The camera on a free loopback port serving the JPEG files in `frames`;
// `extra`: more options of the server (--fps, --no-length, ...).
std::unique_ptr<PeerScript> start_mjpeg_camera(const std::string& frames, const std::vector<std::string>& extra = {});

// The camera's stream URL.
std::string mjpeg_camera_url(const PeerScript& camera);

} // namespace vxtest
