#!/usr/bin/python3
# Builds the sample clips that the demo and the tests use, each with a sidecar
# CLIP.json of facts and ground truth:
#   talking_face.mp4        a still portrait that rolls, zooms and pans while a
#                           synthetic voice speaks
#   talking_face_noisy.mp4  the same with room noise under the speech (made
#                           from talking_face.mp4, which it needs in MEDIADIR)
#   yawpitch_astronaut.mp4  the same portrait as a rigid plane before a pinhole
#                           camera, turned in yaw, then in pitch
# The ground truth is computed from the same expressions that move the picture,
# then checked against the pixels of the encoded clip (face detection, and for
# the yaw/pitch clip a pose fit from image features), so a fault in either the
# rendering or the ground truth shows in the sidecar's checks.
#
# usage: make-sample-media.py WORKDIR PHOTO_PACKAGE_VERSION MEDIADIR CLIP...
# WORKDIR holds the portrait as astronaut.png, and the commands run there;
# each finished clip is moved into MEDIADIR before its sidecar, so a sidecar
# is only there beside a complete clip.
import hashlib
import json
import math
import os
import shlex
import shutil
import subprocess
import sys
import wave

import cv2
import numpy as np

FPS = 30
WIDTH, HEIGHT = 640, 480
AUDIO_RATE = 16000
VOICE = "en-us+f3"
HAAR_CASCADE = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
PHOTO = "astronaut.png"
PHOTO_SIZE = (512, 512)
PHOTO_PACKAGE = "python3-skimage"
PHOTO_PATH_IN_PACKAGE = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"
PHOTO_SHA256 = "88431cd9653ccd539741b555fb0a46b61558b301d4110412b5bc28b5e3ea6cb5"
PHOTO_SUBJECT = "Eileen Collins (NASA astronaut), official NASA portrait"
PHOTO_LICENCE_EVIDENCE = (
    "skimage/data/_fetchers.py docstring of astronaut(): 'This image was downloaded from the NASA Great Images "
    "database <https://flic.kr/p/r9qvLn>. No known copyright restrictions, released into the public domain.' "
    "Package copyright file: BSD-3-Clause (scikit-image team) for the package as a whole.")
# x264's output depends on its thread count, which by default follows the
# number of cores; a fixed count (the default on 8 cores) makes each clip the
# same, byte for byte, on every machine.
X264_THREADS = "12"
SPEECH_NOTE = "Speech is synthetic and NOT lip-synced: the photo's mouth never moves."


class Recipe:
    """Runs the commands that build one clip in the work folder and keeps
    them, as run, for the clip's sidecar."""

    def __init__(self, work):
        self.work = work
        self.commands = []

    def path(self, name):
        return os.path.join(self.work, name)

    def run(self, args):
        self.commands.append(shlex.join(args))
        subprocess.run(args, cwd=self.work, check=True)

    def open_pipe_to(self, args, note):
        self.commands.append(shlex.join(args) + "   # " + note)
        return subprocess.Popen(args, cwd=self.work, stdin=subprocess.PIPE)


def package_version(pattern):
    listed = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version}\n", pattern],
                            capture_output=True, text=True, check=True).stdout.split()
    return listed[1]


def sha256_of(path):
    with open(path, "rb") as stream:
        return hashlib.sha256(stream.read()).hexdigest()


def read_wav(path):
    with wave.open(path) as stream:
        if stream.getnchannels() != 1 or stream.getsampwidth() != 2:
            raise RuntimeError(path + " is not 16-bit mono")
        samples = np.frombuffer(stream.readframes(stream.getnframes()), np.int16)
        return samples, stream.getframerate()


def write_wav(path, samples, rate):
    with wave.open(path, "wb") as stream:
        stream.setnchannels(1)
        stream.setsampwidth(2)
        stream.setframerate(rate)
        stream.writeframes(samples.astype(np.int16).tobytes())


def loud_windows(samples, rate, window_s, level, use_peak):
    """Whether each window of `window_s` seconds has a peak (or RMS) above
    `level` of full scale."""
    window = int(round(window_s * rate))
    count = len(samples) // window
    blocks = samples[:count * window].reshape(count, window).astype(np.float64) / 32768.0
    measure = np.abs(blocks).max(axis=1) if use_peak else np.sqrt((blocks ** 2).mean(axis=1))
    return measure > level


def loud_intervals(loud, window_s, merge_gap_s):
    """[start, end] in seconds of the runs of loud windows; runs whose gap is
    shorter than `merge_gap_s` count as one."""
    merge_gap = int(round(merge_gap_s / window_s))
    runs = []
    for index in np.nonzero(loud)[0]:
        if runs and index - runs[-1][1] < merge_gap:
            runs[-1][1] = index + 1
        else:
            runs.append([index, index + 1])
    return [[round(start * window_s, 2), round(end * window_s, 2)] for start, end in runs]


def probe(path):
    args = ["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format", "-of", "json", path]
    facts = json.loads(subprocess.run(args, capture_output=True, text=True, check=True).stdout)
    streams = {stream["codec_type"]: stream for stream in facts["streams"]}
    return streams["video"], streams.get("audio")


def decoded_frames(path):
    args = ["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "bgr24", "-"]
    decoder = subprocess.Popen(args, stdout=subprocess.PIPE)
    frame_bytes = WIDTH * HEIGHT * 3
    while True:
        data = decoder.stdout.read(frame_bytes)
        if len(data) < frame_bytes:
            break
        yield np.frombuffer(data, np.uint8).reshape(HEIGHT, WIDTH, 3)
    if decoder.wait() != 0:
        raise RuntimeError("could not decode " + path)


def read_photo(recipe):
    # Through ffmpeg rather than OpenCV, whose PNG reader warns about the
    # photo's colour profile on every read.
    args = ["ffmpeg", "-v", "error", "-i", recipe.path(PHOTO), "-f", "rawvideo", "-pix_fmt", "bgr24", "-"]
    pixels = subprocess.run(args, capture_output=True, check=True).stdout
    return np.frombuffer(pixels, np.uint8).reshape(PHOTO_SIZE[1], PHOTO_SIZE[0], 3)


class FaceFinder:
    """OpenCV's frontal-face Haar cascade, the independent detector the
    sidecars' checks use."""

    def __init__(self, min_size):
        self.cascade = cv2.CascadeClassifier(HAAR_CASCADE)
        if self.cascade.empty():
            raise RuntimeError("could not load " + HAAR_CASCADE)
        self.min_size = min_size

    def method(self):
        return ("OpenCV {} (Debian python3-opencv {}) CascadeClassifier with {} (opencv-data {}); gray + equalizeHist, "
                "scaleFactor 1.1, minNeighbors 5, minSize {}").format(
            cv2.__version__, package_version("python3-opencv"), HAAR_CASCADE, package_version("opencv-data"),
            self.min_size)

    def boxes(self, image):
        gray = cv2.equalizeHist(cv2.cvtColor(image, cv2.COLOR_BGR2GRAY))
        found = self.cascade.detectMultiScale(gray, scaleFactor=1.1, minNeighbors=5,
                                              minSize=(self.min_size, self.min_size))
        return [[int(value) for value in box] for box in found]


def box_centre(box):
    return box[0] + box[2] / 2.0, box[1] + box[3] / 2.0


def source_image_facts(photo_version):
    return {
        "package": PHOTO_PACKAGE,
        "version": photo_version,
        "path": PHOTO_PATH_IN_PACKAGE,
        "subject": PHOTO_SUBJECT,
        "licence": "Public domain",
        "licence_evidence": PHOTO_LICENCE_EVIDENCE,
        "sha256": PHOTO_SHA256,
        "how_obtained": "apt-get download {} && dpkg -x <deb> <dir> (not installed)".format(PHOTO_PACKAGE),
    }


def finish(recipe, clip, sidecar, media):
    """Moves the clip into the media folder, then writes its sidecar there."""
    os.replace(recipe.path(clip), os.path.join(media, clip))
    with open(recipe.path(clip + ".json"), "w") as stream:
        json.dump(sidecar, stream, indent=1)
        stream.write("\n")
    os.replace(recipe.path(clip + ".json"), os.path.join(media, clip + ".json"))


# --- talking_face.mp4 ------------------------------------------------------

TALK_FRAMES = 270
TALK_SECONDS = 9
TALK_CROP = (31, 0, 384, 288)
TALK_SCALED = (2560, 1920)
TALK_ROLL_RAD = "0.035*sin(2*PI*t/6.0+0.0)"
TALK_ZOOM = "1.2+0.06*sin(2*PI*on/270)"
TALK_PAN_X = "iw/2-iw/zoom/2+0.02*iw*sin(2*PI*on/210)"
TALK_PAN_Y = "ih/2-ih/zoom/2+0.015*ih*sin(2*PI*on/150+1)"
TALK_SENTENCE = "Please put the blue box on the big table. Then we will move five very heavy chairs over here."
TALK_SSML = ('<speak>Please put the blue box on the big table. <break time="700ms"/> '
             'Then we will move five very heavy chairs over here.</speak>')
TALK_WPM = 150
TALK_LEADING_SILENCE = 0.5


# The filter expressions above as the filters evaluate them (t = n/fps, the
# zoom filter's window in whole pixels); the sidecar's face check shows
# whether the two agree.
def talk_roll_rad(frame):
    return 0.035 * math.sin(2 * math.pi * (frame / FPS) / 6.0)


def talk_zoom(frame):
    return 1.2 + 0.06 * math.sin(2 * math.pi * frame / 270)


def talk_window(frame):
    """The part of the rotated, upscaled picture that the pan and zoom show in
    `frame`: left, top, width, height, in whole pixels as the zoom filter
    takes them."""
    scaled_width, scaled_height = TALK_SCALED
    zoom = talk_zoom(frame)
    left = scaled_width / 2 - scaled_width / zoom / 2 + 0.02 * scaled_width * math.sin(2 * math.pi * frame / 210)
    top = scaled_height / 2 - scaled_height / zoom / 2 + 0.015 * scaled_height * math.sin(2 * math.pi * frame / 150 + 1)
    return int(left), int(top), int(scaled_width / zoom), int(scaled_height / zoom)


def talk_to_frame(frame, point_in_crop):
    """Where a point of the cropped photo appears in `frame`: upscaled,
    turned clockwise on screen by the roll about the picture's centre, then
    cut out by the pan and zoom and scaled to the output size."""
    scaled_width, scaled_height = TALK_SCALED
    scale = scaled_width / TALK_CROP[2]
    centre_x, centre_y = scaled_width / 2, scaled_height / 2
    dx, dy = point_in_crop[0] * scale - centre_x, point_in_crop[1] * scale - centre_y
    roll = talk_roll_rad(frame)
    turned_x = centre_x + dx * math.cos(roll) - dy * math.sin(roll)
    turned_y = centre_y + dx * math.sin(roll) + dy * math.cos(roll)
    left, top, width, height = talk_window(frame)
    return (turned_x - left) * WIDTH / width, (turned_y - top) * HEIGHT / height


def talk_fill_pixels(frame):
    """Pixels of the frame's window that lie outside the turned picture, where
    the roll's black fill would show."""
    scaled_width, scaled_height = TALK_SCALED
    left, top, width, height = talk_window(frame)
    roll = talk_roll_rad(frame)

    def outside(xs, ys):
        dx, dy = xs - scaled_width / 2, ys - scaled_height / 2
        source_x = scaled_width / 2 + dx * math.cos(roll) + dy * math.sin(roll)
        source_y = scaled_height / 2 - dx * math.sin(roll) + dy * math.cos(roll)
        return (source_x < 0) | (source_x > scaled_width) | (source_y < 0) | (source_y > scaled_height)

    corners_x = np.array([left, left + width, left, left + width], np.float64)
    corners_y = np.array([top, top, top + height, top + height], np.float64)
    if not outside(corners_x, corners_y).any():
        return 0
    ys, xs = np.mgrid[top:top + height, left:left + width].astype(np.float64) + 0.5
    return int(outside(xs, ys).sum())


def talk_speech(recipe):
    """Speaks the talking clip's sentences into speech.wav (16 kHz mono, with
    digital silence around them) and returns where the speech is."""
    recipe.run(["espeak-ng", "-v", VOICE, "-s", str(TALK_WPM), "-m", "-w", "speech_raw.wav", TALK_SSML])
    recipe.run(["sox", "-V1", "speech_raw.wav", "-D", "-b", "16", "-c", "1", "speech.wav",
                "rate", "-v", str(AUDIO_RATE), "gain", "-n", "-3", "pad", str(TALK_LEADING_SILENCE), "10",
                "trim", "0", str(TALK_SECONDS)])
    speech, rate = read_wav(recipe.path("speech.wav"))
    return loud_intervals(loud_windows(speech, rate, 0.02, 0.01, use_peak=False), 0.02, 0.25)


def make_talking_face(photo_version, recipe, media):
    clip = "talking_face.mp4"
    crop_x, crop_y, crop_width, crop_height = TALK_CROP
    scaled_width, scaled_height = TALK_SCALED
    speech_intervals = talk_speech(recipe)
    video_filter = ("[0:v]crop={}:{}:{}:{},scale={}:{}:flags=lanczos,rotate=a='{}':c=black,"
                    "zoompan=z='{}':x='{}':y='{}':d=1:s={}x{}:fps={},format=yuv420p[v]").format(
        crop_width, crop_height, crop_x, crop_y, scaled_width, scaled_height, TALK_ROLL_RAD,
        TALK_ZOOM, TALK_PAN_X, TALK_PAN_Y, WIDTH, HEIGHT, FPS)
    recipe.run(["ffmpeg", "-hide_banner", "-v", "error", "-y", "-loop", "1", "-framerate", str(FPS),
                "-i", PHOTO, "-i", "speech.wav", "-filter_complex", video_filter,
                "-map", "[v]", "-c:v", "libx264", "-threads", X264_THREADS, "-preset", "slow", "-crf", "20",
                "-pix_fmt", "yuv420p", "-profile:v", "high", "-g", "60", "-r", str(FPS),
                "-map", "1:a", "-c:a", "aac", "-b:a", "48k", "-ac", "1", "-ar", str(AUDIO_RATE),
                "-t", str(TALK_SECONDS), "-map_metadata", "-1", "-movflags", "+faststart", clip])

    # The face's place in the picture is the Haar box on the crop itself;
    # every frame's face centre and size follow from the motion.
    crop = read_photo(recipe)[crop_y:crop_y + crop_height, crop_x:crop_x + crop_width]
    crop_faces = FaceFinder(int(0.1 * crop_height)).boxes(crop)
    if len(crop_faces) != 1:
        raise RuntimeError("expected one face on the cropped photo, found {}".format(crop_faces))
    face_in_crop = box_centre(crop_faces[0])
    face_side_in_crop = crop_faces[0][2]
    face_centres, face_sizes = [], []
    for frame in range(TALK_FRAMES):
        x, y = talk_to_frame(frame, face_in_crop)
        face_centres.append([round(x, 1), round(y, 1)])
        face_sizes.append(round(face_side_in_crop * scaled_width / crop_width * WIDTH / talk_window(frame)[2], 1))
    rolls = [round(math.degrees(talk_roll_rad(frame)), 4) for frame in range(TALK_FRAMES)]
    zooms = [round(talk_zoom(frame), 5) for frame in range(TALK_FRAMES)]

    video, audio = probe(recipe.path(clip))
    finder = FaceFinder(int(0.1 * HEIGHT))
    frame_boxes = [finder.boxes(image) for image in decoded_frames(recipe.path(clip))]
    one_face = [frame for frame, boxes in enumerate(frame_boxes) if len(boxes) == 1]
    centre_errors = [math.dist(box_centre(frame_boxes[frame][0]), face_centres[frame]) for frame in one_face]
    frames = int(video["nb_read_frames"])
    if frames != TALK_FRAMES:
        raise RuntimeError("{} has {} frames, expected {}".format(clip, frames, TALK_FRAMES))

    sidecar = {
        "file": clip,
        "frames": frames,
        "frames_source": "ffprobe -count_frames (nb_read_frames)",
        "fps": FPS * 1.0,
        "fps_rational": video["r_frame_rate"],
        "width": video["width"],
        "height": video["height"],
        "duration_s": float(video["duration"]),
        "video": {"codec": video["codec_name"], "profile": video["profile"], "pix_fmt": video["pix_fmt"],
                  "duration_s": float(video["duration"]), "gop": 60},
        "has_audio": audio is not None,
        "file_size_bytes": os.path.getsize(recipe.path(clip)),
        "sha256": sha256_of(recipe.path(clip)),
        "audio": {"codec": audio["codec_name"], "profile": audio["profile"],
                  "sample_rate": int(audio["sample_rate"]), "channels": audio["channels"],
                  "duration_s": float(audio["duration"]), "bitrate": "48k"},
        "sentence": TALK_SENTENCE,
        "tts": {"tool": "espeak-ng (Debian espeak-ng {})".format(package_version("espeak-ng")),
                "voice": VOICE, "speed_wpm": TALK_WPM, "ssml_input": TALK_SSML,
                "leading_silence_s": TALK_LEADING_SILENCE},
        "speech_intervals_s": speech_intervals,
        "speech_intervals_note": "from the WAV fed to ffmpeg: 20 ms RMS > 0.01 full scale, gaps < 250 ms merged; "
                                 "the AAC encoder may shift audio by a few ms",
        "face_expected": True,
        "source_image": source_image_facts(photo_version),
        "crop_in_source_xywh": list(TALK_CROP),
        "motion": {
            "description": "still photo, cropped, upscaled x{:g}, rotated by the rotate filter (in-plane roll), then "
                           "slow zoom/pan with zoompan; no yaw/pitch change and the lips do not move".format(
                               round(scaled_width / crop_width, 3)),
            "rotate_angle_expr_rad": TALK_ROLL_RAD,
            "rotate_convention": "ffmpeg rotate filter: positive = image content turns clockwise on screen; t = n/fps",
            "zoompan_z_expr": TALK_ZOOM,
            "zoompan_x_expr": TALK_PAN_X,
            "zoompan_y_expr": TALK_PAN_Y,
            "roll_range_deg": [round(min(rolls), 3), round(max(rolls), 3)],
            "zoom_range": [round(min(zooms), 2), round(max(zooms), 2)],
        },
        "ground_truth_per_frame": {
            "note": "computed from the filter expressions; roll is the rotation ADDED to the photo (the pose in the "
                    "photo itself is an unknown constant offset). face_center_px/face_size_px = centre and side of "
                    "the Haar box found on the source crop, mapped through the same transform",
            "roll_deg_clockwise": rolls,
            "zoom": zooms,
            "face_center_px": face_centres,
            "face_size_px": face_sizes,
        },
        "face_detection_check": {
            "method": finder.method() + " (10% of frame height)",
            "frames_checked": len(frame_boxes),
            "frames_with_face": sum(1 for boxes in frame_boxes if boxes),
            "frames_with_exactly_one_face": len(one_face),
            "frames_with_2plus_faces": sum(1 for boxes in frame_boxes if len(boxes) >= 2),
            "first_frame_boxes_xywh": frame_boxes[0],
            "frames_not_exactly_one_face": {str(frame): boxes for frame, boxes in enumerate(frame_boxes)
                                            if len(boxes) != 1},
            "haar_center_vs_ground_truth_px": {"mean": round(float(np.mean(centre_errors)), 2),
                                               "max": round(max(centre_errors), 2), "n": len(centre_errors)},
        },
        "rotation_fill_pixels_visible": sum(talk_fill_pixels(frame) for frame in range(TALK_FRAMES)),
        "build_commands": recipe.commands,
        "tools": {"ffmpeg": package_version("ffmpeg"), "libx264": package_version("libx264-[0-9]*"),
                  "espeak-ng": package_version("espeak-ng"), "sox": package_version("sox")},
    }
    finish(recipe, clip, sidecar, media)


# --- talking_face_noisy.mp4 ------------------------------------------------

# Room noise as an ordinary recording has it between words: pink noise at
# 45 dB below full scale (RMS) under the whole clip, where the talking clip
# has digital silence.
NOISE_KIND = "pinknoise"
NOISE_RMS_DBFS = -45.0
NOISE_CLEARANCE_S = 0.3


def rms_dbfs(samples):
    return 20 * math.log10(math.sqrt(np.mean((samples.astype(np.float64) / 32768.0) ** 2)))


def decoded_audio(path):
    args = ["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", str(AUDIO_RATE), "-"]
    return np.frombuffer(subprocess.run(args, capture_output=True, check=True).stdout, np.int16)


def away_from_speech(samples, intervals, clearance_s):
    """The samples that lie at least `clearance_s` away from every speech
    interval."""
    times = np.arange(len(samples)) / AUDIO_RATE
    keep = np.ones(len(samples), bool)
    for start, end in intervals:
        keep &= (times < start - clearance_s) | (times >= end + clearance_s)
    return samples[keep]


def video_stream_md5(path):
    args = ["ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-c", "copy", "-f", "md5", "-"]
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout.strip()


def make_talking_face_noisy(photo_version, recipe, media):
    """The talking clip with room noise under its speech: the same video
    stream, copied, and the same speech, so the talking clip's facts hold."""
    clip = "talking_face_noisy.mp4"
    source = "talking_face.mp4"
    with open(os.path.join(media, source + ".json")) as stream:
        facts = json.load(stream)
    shutil.copyfile(os.path.join(media, source), recipe.path(source))
    if sha256_of(recipe.path(source)) != facts["sha256"]:
        raise RuntimeError("{} is not the clip its sidecar describes".format(source))
    speech_intervals = talk_speech(recipe)
    if speech_intervals != facts["speech_intervals_s"]:
        raise RuntimeError("the speech differs from that of {}: {} against {}".format(
            source, speech_intervals, facts["speech_intervals_s"]))

    recipe.run(["sox", "-R", "-V1", "-n", "-r", str(AUDIO_RATE), "-b", "16", "-c", "1", "noise.wav",
                "synth", str(TALK_SECONDS), NOISE_KIND])
    speech, rate = read_wav(recipe.path("speech.wav"))
    noise, _ = read_wav(recipe.path("noise.wav"))
    noise = noise.astype(np.float64) * 10 ** ((NOISE_RMS_DBFS - rms_dbfs(noise)) / 20)
    write_wav(recipe.path("speech_in_noise.wav"), np.clip(np.round(speech + noise), -32768, 32767), rate)
    recipe.commands.append("# this script: speech_in_noise.wav = speech.wav + noise.wav scaled to RMS {:g} dBFS".format(
        NOISE_RMS_DBFS))
    recipe.run(["ffmpeg", "-hide_banner", "-v", "error", "-y", "-i", source, "-i", "speech_in_noise.wav",
                "-map", "0:v", "-c:v", "copy",
                "-map", "1:a", "-c:a", "aac", "-b:a", "48k", "-ac", "1", "-ar", str(AUDIO_RATE),
                "-t", str(TALK_SECONDS), "-map_metadata", "-1", "-movflags", "+faststart", clip])

    video, audio = probe(recipe.path(clip))
    frames = int(video["nb_read_frames"])
    if frames != facts["frames"]:
        raise RuntimeError("{} has {} frames, expected {}".format(clip, frames, facts["frames"]))
    if video_stream_md5(recipe.path(clip)) != video_stream_md5(recipe.path(source)):
        raise RuntimeError("the video stream of {} differs from that of {}".format(clip, source))
    in_clip = away_from_speech(decoded_audio(recipe.path(clip)), speech_intervals, NOISE_CLEARANCE_S)

    sidecar = dict(facts)
    sidecar.update({
        "file": clip,
        "file_size_bytes": os.path.getsize(recipe.path(clip)),
        "sha256": sha256_of(recipe.path(clip)),
        "audio": {"codec": audio["codec_name"], "profile": audio["profile"],
                  "sample_rate": int(audio["sample_rate"]), "channels": audio["channels"],
                  "duration_s": float(audio["duration"]), "bitrate": "48k"},
        "speech_intervals_note": "from the WAV of the speech before the noise was added: 20 ms RMS > 0.01 full "
                                 "scale, gaps < 250 ms merged; the AAC encoder may shift audio by a few ms",
        "room_noise": {
            "kind": "pink noise (sox synth {}, repeatable mode -R), under the whole clip".format(NOISE_KIND),
            "rms_dbfs": NOISE_RMS_DBFS,
            "peak_dbfs": round(20 * math.log10(np.abs(noise).max() / 32768.0), 2),
            "clip_rms_dbfs_away_from_speech": round(rms_dbfs(in_clip), 2),
            "clip_peak_dbfs_away_from_speech": round(20 * math.log10(np.abs(in_clip.astype(np.float64)).max()
                                                                    / 32768.0), 2),
            "away_from_speech_note": "measured on the clip's decoded audio, {:g} s or more away from the speech "
                                     "intervals".format(NOISE_CLEARANCE_S),
        },
        "video_source": {"file": source, "sha256": facts["sha256"],
                         "note": "video stream copied unchanged, so the face facts and ground truth of {} hold "
                                 "here".format(source)},
        "build_commands": recipe.commands,
        "tools": {"ffmpeg": package_version("ffmpeg"), "espeak-ng": package_version("espeak-ng"),
                  "sox": package_version("sox"), "numpy": np.__version__},
    })
    finish(recipe, clip, sidecar, media)


# --- yawpitch_astronaut.mp4 ------------------------------------------------

TURN_FRAMES = 240
TURN_SECONDS = 8
TURN_WPM = 165
TURN_SENTENCES = [("Hello there. My big blue boat moves very smoothly.", 0.3),
                  ("Please keep watching while I open and close my mouth.", 4.3)]
TURN_FOCAL = 640.0
TURN_CAMERA = np.array([[TURN_FOCAL, 0, WIDTH / 2], [0, TURN_FOCAL, HEIGHT / 2], [0, 0, 1]])
TURN_SCALE = 2.0
TURN_DEPTH = TURN_FOCAL / TURN_SCALE
TURN_BACKGROUND = (40, 40, 40)
TURN_MOTION = ("t = frame/30. 0 <= t < 4: yaw = 20*sin(2*pi*t/4), pitch = 0. "
               "4 <= t < 8: yaw = 0, pitch = 15*sin(2*pi*(t-4)/4). Roll = 0 throughout.")


def turn_pose_deg(frame):
    t = frame / FPS
    if t < 4:
        return 20 * math.sin(2 * math.pi * t / 4), 0.0
    return 0.0, 15 * math.sin(2 * math.pi * (t - 4) / 4)


def turn_rotation(yaw_deg, pitch_deg):
    yaw, pitch = math.radians(yaw_deg), math.radians(pitch_deg)
    turn_yaw = np.array([[math.cos(yaw), 0, -math.sin(yaw)], [0, 1, 0], [math.sin(yaw), 0, math.cos(yaw)]])
    turn_pitch = np.array([[1, 0, 0], [0, math.cos(pitch), -math.sin(pitch)], [0, math.sin(pitch), math.cos(pitch)]])
    return turn_pitch @ turn_yaw


def turn_homography(rotation, face_centre):
    """Photo pixel -> output pixel for the photo plane turned by `rotation`
    about its face centre, which stays on the optical axis at TURN_DEPTH."""
    to_face = np.array([[1, 0, -face_centre[0]], [0, 1, -face_centre[1]], [0, 0, 1]])
    plane = np.column_stack([rotation[:, 0], rotation[:, 1], [0, 0, TURN_DEPTH]])
    homography = TURN_CAMERA @ plane @ to_face
    return homography / homography[2, 2]


def turn_sentence(recipe, index, text):
    """The sentence spoken at 16 kHz, cut to its first and last 10 ms
    windows with a peak above 1% of full scale."""
    spoken, converted = "s{}_espeak.wav".format(index), "s{}_16k.wav".format(index)
    recipe.run(["espeak-ng", "-v", VOICE, "-s", str(TURN_WPM), "-w", spoken, text])
    recipe.run(["ffmpeg", "-v", "error", "-y", "-i", spoken, "-ac", "1", "-ar", str(AUDIO_RATE),
                "-c:a", "pcm_s16le", converted])
    samples, rate = read_wav(recipe.path(converted))
    loud = np.nonzero(loud_windows(samples, rate, 0.01, 0.01, use_peak=True))[0]
    window = rate // 100
    return samples[loud[0] * window:(loud[-1] + 1) * window]


def turn_pose_fit(homography_0, estimated, face_centre):
    """The (yaw, pitch) whose motion from frame 0 best matches the estimated
    frame-0 -> frame homography on a 7x7 grid within 150 px of the image
    centre, searched ever more finely around the best so far. Returns yaw,
    pitch and the mean distance in pixels."""
    grid = np.linspace(-150, 150, 7)
    xs, ys = np.meshgrid(grid + WIDTH / 2, grid + HEIGHT / 2)
    points = np.stack([xs.ravel(), ys.ravel(), np.ones(xs.size)])
    target = estimated @ points
    target = target[:2] / target[2]
    back_to_photo = np.linalg.inv(homography_0) @ points

    def mean_distance(yaw, pitch):
        moved = turn_homography(turn_rotation(yaw, pitch), face_centre) @ back_to_photo
        return float(np.mean(np.linalg.norm(moved[:2] / moved[2] - target, axis=0)))

    best = (0.0, 0.0)
    for step, reach in ((2.0, 30.0), (0.25, 2.0), (0.05, 0.25)):
        offsets = np.arange(-reach, reach + step / 2, step)
        candidates = [(best[0] + dy, best[1] + dp) for dy in offsets for dp in offsets]
        best = min(candidates, key=lambda pose: mean_distance(*pose))
    return round(best[0], 2), round(best[1], 2), round(mean_distance(*best), 3)


def turn_pose_recovery(clip_path, homography_0, face_centre):
    """Every 5th frame's yaw and pitch recovered from image features alone,
    against the ground truth: a check of the sign conventions and sizes."""
    orb = cv2.ORB_create(4000)
    matcher = cv2.BFMatcher(cv2.NORM_HAMMING, crossCheck=True)
    reference = None
    rows = []
    for frame, image in enumerate(decoded_frames(clip_path)):
        if frame % 5:
            continue
        keypoints, descriptors = orb.detectAndCompute(cv2.cvtColor(image, cv2.COLOR_BGR2GRAY), None)
        if reference is None:
            reference = (keypoints, descriptors)
        matches = matcher.match(reference[1], descriptors)
        source = np.float32([reference[0][match.queryIdx].pt for match in matches])
        destination = np.float32([keypoints[match.trainIdx].pt for match in matches])
        estimated, inliers = cv2.findHomography(source, destination, cv2.RANSAC, 3.0)
        yaw_fit, pitch_fit, residual = turn_pose_fit(homography_0, estimated, face_centre)
        yaw, pitch = turn_pose_deg(frame)
        rows.append([frame, yaw_fit, pitch_fit, round(yaw, 4), round(pitch, 4), residual, int(inliers.sum())])
    yaw_errors = [abs(row[1] - row[3]) for row in rows]
    pitch_errors = [abs(row[2] - row[4]) for row in rows]
    return {
        "method": "ORB (4000) matches frame 0 -> frame i (every 5th frame, decoded MP4), RANSAC homography, then "
                  "grid fit of (yaw, pitch) of the stated model (same K, face centre, Z0) to the estimated homography "
                  "on a 7x7 grid of points within +-150 px of (cx,cy). Verifies the sign convention and magnitude "
                  "from pixels.",
        "max_abs_err_deg": {"yaw": round(max(yaw_errors), 2), "pitch": round(max(pitch_errors), 2)},
        "mean_abs_err_deg": {"yaw": round(float(np.mean(yaw_errors)), 3),
                             "pitch": round(float(np.mean(pitch_errors)), 3)},
        "rows_frame_yawfit_pitchfit_yawgt_pitchgt_residpx_inliers": rows,
    }


def turn_face_check(clip_path):
    """Haar boxes on every decoded frame; the face is the box that contains
    the image centre, where the face centre always projects."""
    finder = FaceFinder(60)
    centre_x, centre_y = WIDTH / 2, HEIGHT / 2
    faces, frames_with_any_box, frames_with_extra_boxes = [], 0, 0
    for image in decoded_frames(clip_path):
        boxes = finder.boxes(image)
        around = [box for box in boxes
                  if box[0] <= centre_x < box[0] + box[2] and box[1] <= centre_y < box[1] + box[3]]
        face = min(around, key=lambda box: math.dist(box_centre(box), (centre_x, centre_y))) if around else None
        faces.append(face)
        frames_with_any_box += len(boxes) > 0
        frames_with_extra_boxes += len(boxes) > (1 if face else 0)
    found = [face for face in faces if face]
    offsets = np.array([[box_centre(face)[0] - centre_x, box_centre(face)[1] - centre_y] for face in found])
    widths = [face[2] for face in found]

    def phase(axis, small):
        """Detections in the sweep of yaw (axis 0, the first 4 s) or pitch
        (axis 1), among frames whose angle, as the sidecar gives it, is
        within 10 degrees or beyond."""
        sweep = [frame for frame in range(len(faces)) if (frame / FPS < 4) == (axis == 0)]
        chosen = [frame for frame in sweep if (abs(round(turn_pose_deg(frame)[axis], 4)) <= 10) == small]
        return {"frames": len(chosen), "detected": sum(1 for frame in chosen if faces[frame])}

    return {
        "detector": "OpenCV {} Haar {} (opencv-data), equalizeHist, scaleFactor 1.1, minNeighbors 5, minSize {}".format(
            cv2.__version__, os.path.basename(HAAR_CASCADE), finder.min_size),
        "frames": len(faces),
        "frames_with_any_box": frames_with_any_box,
        "frames_with_face": len(found),
        "fraction": round(len(found) / len(faces), 4),
        "face_definition": "a Haar box that contains (cx, cy), where the true face centre always projects; "
                           "box = the one nearest (cx, cy)",
        "frames_with_extra_boxes_elsewhere": frames_with_extra_boxes,
        "face_width_px": {"min": min(widths), "median": int(np.median(widths)), "max": max(widths)},
        "box_centre_offset_from_cx_cy_px": {"mean": [round(float(value), 1) for value in offsets.mean(axis=0)],
                                            "max_abs": [round(float(value), 1) for value in
                                                        np.abs(offsets).max(axis=0)]},
        "by_phase": {"yaw_abs_le_10": phase(0, True), "yaw_abs_gt_10": phase(0, False),
                     "pitch_abs_le_10": phase(1, True), "pitch_abs_gt_10": phase(1, False)},
        "missed_frames": [frame for frame, face in enumerate(faces) if not face],
        "per_frame_boxes": faces,
    }


def make_yawpitch(photo_version, recipe, media):
    clip = "yawpitch_astronaut.mp4"
    picture = read_photo(recipe)
    faces = FaceFinder(60).boxes(picture)
    if len(faces) != 1:
        raise RuntimeError("expected one face on the photo, found {}".format(faces))
    face_box = faces[0]
    face_centre = (float(face_box[0] + face_box[2] // 2), float(face_box[1] + face_box[3] // 2))

    track = np.zeros(TURN_SECONDS * AUDIO_RATE, np.int16)
    sentences = []
    for index, (text, start) in enumerate(TURN_SENTENCES, 1):
        spoken = turn_sentence(recipe, index, text)
        first = int(round(start * AUDIO_RATE))
        track[first:first + len(spoken)] = spoken
        sentences.append({"text": text, "start_s": start, "end_s": round(start + len(spoken) / AUDIO_RATE, 2)})
    write_wav(recipe.path("speech_16k_8s.wav"), track, AUDIO_RATE)
    voiced = loud_intervals(loud_windows(track, AUDIO_RATE, 0.01, 0.01, use_peak=True), 0.01, 0.08)

    encoder = recipe.open_pipe_to(
        ["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", "{}x{}".format(WIDTH, HEIGHT),
         "-r", str(FPS), "-i", "-", "-i", "speech_16k_8s.wav", "-map", "0:v:0", "-map", "1:a:0",
         "-c:v", "libx264", "-threads", X264_THREADS, "-preset", "slow", "-crf", "16", "-pix_fmt", "yuv420p",
         "-g", "30", "-c:a", "aac", "-b:a", "64k", "-ar", str(AUDIO_RATE), "-ac", "1", "-movflags", "+faststart", clip],
        "stdin: raw BGR frames from this script")
    per_frame = []
    for frame in range(TURN_FRAMES):
        yaw, pitch = turn_pose_deg(frame)
        rotation = turn_rotation(yaw, pitch)
        homography = turn_homography(rotation, face_centre)
        image = cv2.warpPerspective(picture, homography, (WIDTH, HEIGHT), flags=cv2.INTER_CUBIC,
                                    borderMode=cv2.BORDER_CONSTANT, borderValue=TURN_BACKGROUND)
        encoder.stdin.write(image.tobytes())
        per_frame.append({"frame": frame, "t_s": round(frame / FPS, 6), "yaw_deg": round(yaw, 4),
                          "pitch_deg": round(pitch, 4), "roll_deg": 0.0,
                          "R": [round(float(value), 8) for value in rotation.ravel()],
                          "H_src_to_out": [round(float(value), 8) for value in homography.ravel()]})
    encoder.stdin.close()
    if encoder.wait() != 0:
        raise RuntimeError("could not encode " + clip)

    video, audio = probe(recipe.path(clip))
    frames = int(video["nb_read_frames"])
    if frames != TURN_FRAMES:
        raise RuntimeError("{} has {} frames, expected {}".format(clip, frames, TURN_FRAMES))
    homography_0 = np.array(per_frame[0]["H_src_to_out"]).reshape(3, 3)
    sidecar = {
        "file": clip,
        "file_size_bytes": os.path.getsize(recipe.path(clip)),
        "sha256": sha256_of(recipe.path(clip)),
        "video": {"width": video["width"], "height": video["height"], "fps": FPS, "frames": frames,
                  "duration_s": float(video["duration"]), "codec": "H.264 (libx264, yuv420p, CRF 16)"},
        "audio": {"codec": "AAC-LC", "sample_rate": int(audio["sample_rate"]), "channels": audio["channels"],
                  "bitrate": "64k",
                  "tts": {"engine": "espeak-ng (Debian espeak-ng {})".format(package_version("espeak-ng")),
                          "voice": VOICE, "rate_wpm": TURN_WPM},
                  "note": SPEECH_NOTE},
        "speech": {
            "sentences": sentences,
            "voiced_segments_s": voiced,
            "method": "sentence = first..last 10 ms window with peak |x|>0.01 (-40 dBFS) after leading/trailing "
                      "silence trim, placed at the given start; voiced_segments = same threshold on the final 16 kHz "
                      "track, gaps < 80 ms merged. Times are in the PCM track before AAC encoding.",
        },
        "camera": {"model": "pinhole, no distortion", "fx": TURN_FOCAL, "fy": TURN_FOCAL,
                   "cx": WIDTH / 2, "cy": HEIGHT / 2,
                   "pixel_convention": "(0,0) = centre of the top-left pixel (OpenCV)",
                   "axes": "OpenCV camera frame: x right, y down, z forward (into the scene)"},
        "source": {
            "photo": PHOTO_PATH_IN_PACKAGE.lstrip("/"),
            "photo_sha256": PHOTO_SHA256,
            "photo_size": [picture.shape[1], picture.shape[0]],
            "face_box_haar_src": face_box,
            "face_centre_src": list(face_centre),
            "scale_out_px_per_src_px_at_rest": TURN_SCALE,
            "plane_depth_Z0_src_px": TURN_DEPTH,
            "face_width_out_px_at_rest": face_box[2] * TURN_SCALE,
            "debian_package": PHOTO_PACKAGE,
            "version": photo_version,
            "path_in_package": PHOTO_PATH_IN_PACKAGE,
            "subject": PHOTO_SUBJECT,
            "licence": "Public domain",
            "licence_evidence": PHOTO_LICENCE_EVIDENCE,
        },
        "geometry": {
            "description": "The photo is a rigid plane, fronto-parallel at rest, whose face centre (centre pixel of "
                           "the Haar box on the photo) lies on the optical axis at depth Z0 = f/scale (source-pixel "
                           "units). Each frame the plane is rotated by R about that face centre, so the face centre "
                           "always projects to (cx, cy). Output pixel = H_src_to_out * (u, v, 1) with H = K [r1 r2 "
                           "(0,0,Z0)] [[1,0,-u0],[0,1,-v0],[0,0,1]]; frames are rendered with "
                           "cv2.warpPerspective(INTER_CUBIC), background BGR (40, 40, 40).",
            "motion": TURN_MOTION,
            "sign_convention": {
                "yaw": "yaw > 0: the face turns toward the VIEWER'S RIGHT (image +x); the face's own LEFT side "
                       "(image-right half) moves away from the camera and is foreshortened. Facing direction "
                       "(0,0,-1) -> (sin yaw, 0, -cos yaw).",
                "pitch": "pitch > 0: the face turns DOWN (toward image +y, \"chin down\"); the lower half (chin) "
                         "moves away, the forehead comes closer. Facing direction (0,0,-1) -> "
                         "(0, sin pitch, -cos pitch).",
                "R": "R = M_pitch @ M_yaw, M_yaw = [[c,0,-s],[0,1,0],[s,0,c]] (yaw), M_pitch = "
                     "[[1,0,0],[0,c,-s],[0,s,c]] (pitch); camera point X = R (u-u0, v-v0, 0) + (0,0,Z0). Note: with "
                     "y down, +yaw is a rotation of -yaw about +y (right-hand rule), +pitch a rotation of +pitch "
                     "about +x.",
                "zero": "yaw = pitch = 0 is the pose of the face in the original photo (the sitter's own head pose "
                        "in the photo, a few degrees from frontal, is not removed).",
            },
        },
        "per_frame": per_frame,
        "build": {
            "script": "scripts/make-sample-media.sh",
            "commands": ["apt-get download " + PHOTO_PACKAGE, "dpkg -x <deb> <dir>"] + recipe.commands,
            "tools": {"ffmpeg": package_version("ffmpeg"), "libx264": package_version("libx264-[0-9]*"),
                      "espeak-ng": package_version("espeak-ng"), "python3_opencv": cv2.__version__,
                      "numpy": np.__version__},
        },
        "face_check": turn_face_check(recipe.path(clip)),
        "pose_recovery_check": turn_pose_recovery(recipe.path(clip), homography_0, face_centre),
        "frames": frames,
        "speech_intervals_s": [[sentence["start_s"], sentence["end_s"]] for sentence in sentences],
        "ground_truth_per_frame": {
            "yaw_deg": [entry["yaw_deg"] for entry in per_frame],
            "pitch_deg": [entry["pitch_deg"] for entry in per_frame],
            "roll_deg_clockwise": [entry["roll_deg"] for entry in per_frame],
        },
    }
    finish(recipe, clip, sidecar, media)


CLIP_MAKERS = {"talking_face.mp4": make_talking_face, "talking_face_noisy.mp4": make_talking_face_noisy,
               "yawpitch_astronaut.mp4": make_yawpitch}


def main():
    if len(sys.argv) < 5 or any(clip not in CLIP_MAKERS for clip in sys.argv[4:]):
        sys.exit("usage: make-sample-media.py WORKDIR PHOTO_PACKAGE_VERSION MEDIADIR CLIP... (CLIP: {})".format(
            ", ".join(CLIP_MAKERS)))
    work, photo_version, media = sys.argv[1:4]
    if sha256_of(os.path.join(work, PHOTO)) != PHOTO_SHA256:
        sys.exit("make-sample-media: {} is not the expected portrait (its checksum differs)".format(PHOTO))
    # In the makers' order, since one clip may be made from another.
    for clip in [clip for clip in CLIP_MAKERS if clip in sys.argv[4:]]:
        CLIP_MAKERS[clip](photo_version, Recipe(work), media)


if __name__ == "__main__":
    main()
