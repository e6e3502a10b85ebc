#!/usr/bin/python3
"""A WebRTC peer on GStreamer's webrtcbin, as an outside user would write it.

    gst_peer.py publish|subscribe vp8|h264 [stun-url]

It answers offers and reports what happens as JSON lines. Standard input
carries {"offer": sdp}; standard output carries {"answer": sdp} once ICE
gathering is done, {"frames": n} for every 10th decoded frame (subscribe),
{"error": text} on a failure. The peer ends when its input ends.

publish sends a test picture in the named codec with the payload type the
offer gives that codec; subscribe decodes what arrives with decodebin.
"""
import json
import os
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("Nice", "0.1")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC, Nice  # noqa: E402

ENCODERS = {
    "vp8": "vp8enc deadline=1 keyframe-max-dist=30 ! rtpvp8pay pt={pt} picture-id-mode=15-bit",
    "h264": "openh264enc complexity=low gop-size=30 ! video/x-h264,profile=constrained-baseline"
    " ! rtph264pay pt={pt} config-interval=-1 aggregate-mode=zero-latency",
}
ENCODING_NAMES = {"vp8": "VP8", "h264": "H264"}


def say(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def offered_payload_type(sdp, codec):
    """The first payload type the offer gives `codec` (for H.264, constrained
    baseline in packetization mode 1, what the encoder makes), or None.
    GStreamer reads profile-level-id into a profile name and drops the
    level; that is why its answers carry no profile-level-id."""
    ok, msg = GstSdp.SDPMessage.new_from_text(sdp)
    if ok != GstSdp.SDPResult.OK or msg.medias_len() == 0:
        return None
    media = msg.get_media(0)
    for i in range(media.formats_len()):
        pt = int(media.get_format(i))
        caps = media.get_caps_from_media(pt)
        if caps is None:
            continue
        s = caps.get_structure(0)
        if s.get_string("encoding-name") != ENCODING_NAMES[codec]:
            continue
        if codec == "h264" and (
            s.get_string("packetization-mode") != "1"
            or s.get_string("profile") != "constrained-baseline"
        ):
            continue
        return pt
    return None


class Peer:
    def __init__(self, mode, codec, stun):
        self.mode = mode
        self.codec = codec
        self.stun = stun
        self.pipe = None
        self.webrtc = None
        self.ice = None
        self.frames = 0
        self.answered = False
        self.loop = GLib.MainLoop()

    def fail(self, text):
        say(error=text)
        self.loop.quit()

    def build(self, offer_sdp):
        if self.mode == "publish":
            pt = offered_payload_type(offer_sdp, self.codec)
            if pt is None:
                return self.fail("la oferta no tiene " + self.codec)
            desc = (
                "videotestsrc is-live=true pattern=ball"
                " ! video/x-raw,width=320,height=240,framerate=30/1 ! videoconvert ! "
                + ENCODERS[self.codec].format(pt=pt)
                + " ! webrtcbin name=webrtc bundle-policy=max-bundle"
            )
            self.pipe = Gst.parse_launch(desc)
            self.webrtc = self.pipe.get_by_name("webrtc")
        else:
            self.pipe = Gst.Pipeline.new("subscriber")
            self.webrtc = Gst.ElementFactory.make("webrtcbin", "webrtc")
            self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
            self.pipe.add(self.webrtc)
        if self.stun:
            self.webrtc.set_property("stun-server", self.stun.replace("stun:", "stun://", 1))
        # No UPnP port mapping: nothing here may look for a router. webrtcbin
        # 1.22 hands its ICE object out without a reference of its own, so
        # the wrapper is kept for the life of the process (see main).
        self.ice = self.webrtc.get_property("ice-agent")
        agent = self.ice.get_property("agent")
        agent.set_property("upnp", False)
        # libnice skips loopback interfaces when it looks for its own
        # addresses; inside a test's loopback-only namespace that is all
        # there is.
        address = Nice.Address()
        address.set_from_string("127.0.0.1")
        agent.add_local_address(address)
        self.webrtc.connect("pad-added", self.on_pad)
        self.webrtc.connect("notify::ice-gathering-state", self.on_gathering)
        bus = self.pipe.get_bus()
        bus.add_signal_watch()
        bus.connect("message::error", self.on_error)
        self.pipe.set_state(Gst.State.PLAYING)
        return True

    def on_error(self, _bus, message):
        err, debug = message.parse_error()
        self.fail("%s (%s)" % (err.message, debug))

    def on_pad(self, _webrtc, pad):
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        decode = Gst.ElementFactory.make("decodebin")
        sink = Gst.ElementFactory.make("fakesink")
        sink.set_property("signal-handoffs", True)
        sink.set_property("sync", False)
        sink.connect("handoff", self.on_frame)
        decode.connect("pad-added", lambda _d, p: p.link(sink.get_static_pad("sink")))
        self.pipe.add(decode)
        self.pipe.add(sink)
        decode.sync_state_with_parent()
        sink.sync_state_with_parent()
        pad.link(decode.get_static_pad("sink"))

    def on_frame(self, _sink, buf, _pad):
        self.frames += 1
        if self.frames % 10 == 0:
            say(frames=self.frames)

    def on_gathering(self, webrtc, _pspec):
        state = webrtc.get_property("ice-gathering-state")
        if state == GstWebRTC.WebRTCICEGatheringState.COMPLETE and not self.answered:
            self.answered = True
            desc = webrtc.get_property("local-description")
            say(answer=desc.sdp.as_text())

    def on_offer(self, sdp):
        if self.pipe is None and not self.build(sdp):
            return
        ok, msg = GstSdp.SDPMessage.new_from_text(sdp)
        if ok != GstSdp.SDPResult.OK:
            return self.fail("oferta ilegible")
        offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, msg)
        promise = Gst.Promise.new_with_change_func(self.on_remote_set, None)
        self.webrtc.emit("set-remote-description", offer, promise)

    def on_remote_set(self, _promise, _data):
        promise = Gst.Promise.new_with_change_func(self.on_answer_made, None)
        self.webrtc.emit("create-answer", None, promise)

    def on_answer_made(self, promise, _data):
        reply = promise.get_reply()
        answer = reply.get_value("answer") if reply else None
        if answer is None:
            return GLib.idle_add(self.fail, "webrtcbin no creó la respuesta: %s" % reply)
        self.webrtc.emit("set-local-description", answer, None)

    def on_input(self, stream, _condition):
        line = stream.readline()
        if not line:
            self.loop.quit()
            return False
        message = json.loads(line)
        if "offer" in message:
            self.on_offer(message["offer"])
        return True

    def run(self):
        GLib.io_add_watch(sys.stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, self.on_input)
        self.loop.run()
        if self.pipe is not None:
            self.pipe.set_state(Gst.State.NULL)


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("publish", "subscribe") or sys.argv[2] not in ENCODERS:
        sys.stderr.write(__doc__)
        return 2
    Gst.init(None)
    Peer(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "").run()
    # Without the interpreter's teardown, which would release the ICE
    # object a second time.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
