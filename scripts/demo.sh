#!/usr/bin/env bash
# Demo: makes a short clip, pushes it with voxtrel as RTP over UDP to a local
# receiver (ffmpeg reading an SDP), and shows what arrived.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"

bash scripts/setup.sh >/dev/null
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target voxtrel >/dev/null

WORK="$(mktemp -d /tmp/voxtrel-demo.XXXXXX)"
cd "$WORK"
VPORT=5004
APORT=5006

echo "== making a 5 s clip (640x360, 25 fps, H.264, no audio)"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 5 -g 25 -bf 0 \
    -c:v libx264 -pix_fmt yuv420p clip.mp4

cat > voxtrel.cfg <<CFG
<config>
    <log_enable>1</log_enable><log_level>2</log_level>
    <loop_nums>1</loop_nums><reconn_interval>5</reconn_interval>
    <pusher>
        <src>$WORK/clip.mp4</src>
        <transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>$VPORT</vport><aport>$APORT</aport></transfer>
        <video><codec>H264</codec></video>
        <!-- the clip has no audio: G.711 A-law silence is sent instead -->
        <audio><codec>G711A</codec><samplerate>8000</samplerate><channels>1</channels></audio>
    </pusher>
</config>
CFG

printf 'v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=demo\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video %d RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\nm=audio %d RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n' \
    "$VPORT" "$APORT" > receiver.sdp

echo "== starting the receiver (ffmpeg reading receiver.sdp)"
ffmpeg -nostdin -v error -y -protocol_whitelist file,udp,rtp -analyzeduration 500000 \
    -i receiver.sdp -c copy received.nut 2> receiver.log &
RX=$!
sleep 1

echo "== starting voxtrel"
"$ROOT/build/voxtrel" -c voxtrel.cfg | tee stdout.txt &
for _ in $(seq 1 100); do grep -q "end pusher" stdout.txt 2>/dev/null && break; sleep 0.2; done
PID="$(tr -d '\0' < /var/run/voxtrel.pid)"
kill -TERM "$PID" 2>/dev/null || true
kill -TERM "$RX" 2>/dev/null || true
for _ in $(seq 1 150); do kill -0 "$RX" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$RX" 2>/dev/null || true

echo
echo "== voxtrel log (voxtrel-1.log):"
cat voxtrel-1.log
echo
echo "== what arrived (received.nut):"
ffprobe -v error -count_frames -count_packets -show_entries stream=codec_name,width,height,sample_rate,nb_read_frames,nb_read_packets \
    -of compact=p=0 received.nut || cat receiver.log
echo "== sent: $(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 clip.mp4) video frames"
echo "== files are in $WORK"
