#!/usr/bin/env python3
"""Writes the seed corpora in corpus/<target>/ from the valid and invalid examples the unit tests use.

Run from anywhere; existing seed files of the same name are overwritten. Each seed is named after its content's
SHA-1, as libFuzzer names the inputs it keeps."""
import base64
import hashlib
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, data):
    if isinstance(data, str):
        data = data.encode()
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)


OBJ = ('{"target_id":"T1","receiver_id":"rx","source_epoch":18446744073709551615,"sequence":3,'
       '"longitude":116.5,"latitude":-39.25,"altitude_m":120.5,"heading_deg":359.5}')
ARR = '["T1","rx",18446744073709551615,3,116.5,-39.25,120.5,359.5]'
TAIL = '"longitude":1,"latitude":2,"altitude_m":3,"heading_deg":4}'
json_forms = [
    OBJ, ARR, "[" + OBJ + "," + ARR + "]", "[]", " \n" + ARR + "\t",
    '{"extra":{"a":[1,{"b":null}]},"target_id":"T","receiver_id":"r","source_epoch":0,"sequence":0,' + TAIL,
    '{"target_id":"T","target_id":"U","receiver_id":"r","source_epoch":0,"sequence":0,' + TAIL,
    '{"target_id":"T","receiver_id":"r","source_epoch":1.0,"sequence":0,' + TAIL,
    '{"target_id":"T","receiver_id":"r","source_epoch":-1,"sequence":0,' + TAIL,
    '["T","r",0,0,1,2,3]', '["T","r",0,0,[1],2,3,4]', '["T","r",0,0,1,2,1e300,-1e39]',
    ARR + "\x00[x", "5", "", "{", "[" * 200,
]
for j in json_forms:
    put("realtime_json_forms_fuzz", j)
    put("realtime_decoder_fuzz", b"\x02" + j.encode())
    put("realtime_decoder_fuzz", b"\x03" + j.encode())
# The wire form of one observation batch: a count, then the fields (see the wire codec).
put("realtime_decoder_fuzz", b"\x00")
put("realtime_decoder_fuzz", b"\x01\x00")

configs = [
    "{}", "[]", '{"enabled":true,"transport":"tcp-listen","format":"postcard","serialPort":"COM3",'
    '"baudRate":9600,"bindIp":"::1","port":9000}', '[true,"tcp-listen","postcard","COM3",9600,"::1",9000]',
    '[true,"udp"]', ' {"transport":"udp", "enabled":true} ', '{"baudRate":4294967295,"port":65535}',
    '{"serialPort":"com3 "}', '{"enabled":true}', '{"enabled":true,"serialPort":" com\u00df7 "}',
    '{"enabled":true,"transport":"udp","bindIp":"0.0.0.0","port":0}', "", '{"enabled":true',
    "{} x", "\ufeff{}", '{"enabled":false,"comment":"x"}', '{"port":1,"port":2}', '{"transport":"UDP"}',
    '{"format":1}', '{"enabled":1}', '{"serialPort":null}', '{"port":65536}', '[1,2,3,4,5,6,7,8]',
]
for c in configs:
    put("receiver_config_fuzz", c)


def framing(fmt, seed, stream):
    """fmt 0: json-lines, 1: postcard; the stream as literal runs of at most 64 bytes."""
    out = bytes([fmt]) + struct.pack(">I", seed)
    for i in range(0, len(stream), 64):
        run = stream[i:i + 64]
        out += bytes([len(run) - 1]) + run
    return out


line = (ARR + "\n").encode()
put("receiver_framing_fuzz", framing(0, 7, line * 3))
put("receiver_framing_fuzz", framing(0, 0x100, line + b"\n" + b"[" + OBJ.encode() + b"]\nnot json\n"))
put("receiver_framing_fuzz", framing(0, 9, line + b"partial"))
# A line over the 65536-byte limit (fill runs), then a good one.
put("receiver_framing_fuzz", bytes([0, 0, 0, 0, 5]) + bytes([0xF8, ord("x")]) + bytes([len(line) - 1]) + line)
put("receiver_framing_fuzz", framing(1, 3, struct.pack(">I", 1) + b"\x00" + struct.pack(">I", 0)))
put("receiver_framing_fuzz", framing(1, 0x100, struct.pack(">I", 0x200001)))
put("receiver_framing_fuzz", framing(1, 11, struct.pack(">I", 3) + b"abc" + struct.pack(">I", 9) + b"abc"))

# remote_id_fuzz: records of [transmitter][length][payload] (mode byte even), or text lines (mode byte odd).
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import remote_id_sender as rid  # noqa: E402


def rid_records(*records):
    out = b"\x00"
    for who, payload in records:
        out += bytes([who, len(payload)]) + payload
    return out


loc = rid.location(39.9, 116.4, 120, 275, 8.5, -1, 60)
put("remote_id_fuzz", rid_records((0, loc), (0, rid.basic_id("1581A0123456789")), (0, loc)))
put("remote_id_fuzz", rid_records((1, rid.bluetooth(rid.pack([rid.basic_id("SN-A"), loc, rid.system(39.8, 116.3, timestamp_s=200000000),
                                                              rid.self_id("x"), rid.operator_id("op")]))),
                                  (1, rid.basic_id("SN-B")), (0x79, loc), (2, rid.wifi(rid.pack([loc] * 9)))))
put("remote_id_fuzz", rid_records((3, rid.basic_id("CAA", 2)), (3, rid.basic_id("SN", 1, 2, 3)),
                                  (3, rid.location(0, 0)), (3, bytes([0x0D, 1]))))
put("remote_id_fuzz", b"\x01" + (rid.line("aa", rid.basic_id("SN-T"), rssi=-60) + "\n" +
                                  rid.line("aa", loc, receiver="rx-1") + "\r\n{\"source\":\"a b\"}\n").encode())
put("remote_id_fuzz", b"\x01" + b'{"source":"k","data":"0D","x":[[[{}]]]}\n\n[1]')

ID = "0123456789abcdef0123456789abcdef0123"
jpeg = b"\xff\xd8\xff\xe0" + bytes(range(20))
png = b"\x89PNG\r\n\x1a\n" + bytes(8)
webp = b"RIFF\x00\x00\x00\x00WEBPVP8 "
url = lambda sub, b: "data:image/%s;base64,%s" % (sub, base64.b64encode(b).decode())
bodies = [
    {"serialNo": "SN-000001", "modelName": "M1", "ownerName": "张三", "uasCode": "fpv00000001",
     "photo1": url("jpeg", jpeg), "photo2": url("png", png)},
    {"serialNo": " SN-000002 ", "modelName": 5, "ownerName": False, "photo1": None, "photo2": ""},
    {"serialNo": "SN-1", "modelName": "x" * 61}, {"serialNo": "SN-000003", "uasCode": "FPV1"},
    {"modelName": "M2", "ownerName": None}, {"photo1": None, "photo2": url("webp", webp)},
    {"photo1": ""}, {"serialNo": "SN-000004"}, {}, [], "text", {"photo1": "data:image/gif;base64,R0lGODlh"},
]
for b in bodies:
    put("registry_request_fuzz", b"\x01" + json.dumps(b, ensure_ascii=False).encode())
put("registry_request_fuzz", b"\x01\xef\xbb\xbf{}")
for t in ["/api/records?q=%E5%BC%A0&page=2&pageSize=20", "/api/records?q=a+b&q=c&=x&&y", "/api/resolve?url=http%3A%2F%2F127.0.0.1%3A8787%2Fr%2F" + ID,
          "http://127.0.0.1:8787/api/records?page=1", "/api/maps/tile/vec_w/3/1/2", "/api/records/" + ID + "/photos/1",
          "/api/receiver/config?%zz=%C3%28", "", "?", "//evil/path"]:
    put("registry_request_fuzz", b"\x00" + t.encode())
for u in [url("jpeg", jpeg), url("png", png), url("webp", webp), "data:image/jpeg;base64,/9j/AB==",
          "data:image/jpeg;base64,/9j/AA===", "data:image/jpg;base64,AAAA", url("jpeg", jpeg) + "\n"]:
    put("registry_request_fuzz", b"\x02" + u.encode())
for s in ["", "AAAA", "QQ==", "QR==", "QUI=", "QUJD", "A===", "AA=A", "/+/+"]:
    put("registry_request_fuzz", b"\x03" + s.encode())
for s in [" \u3000中文\u00a0", "\xc0\xaf", "a\u2028b"]:
    put("registry_request_fuzz", b"\x04" + s.encode("utf-8", "surrogateescape"))
put("registry_request_fuzz", b"\x04\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf")

for q in ["http://localhost:8787/r/" + ID + "?from=qr", "http://127.0.0.1:8787/r/" + ID, "HTTP://localhost:8787/r/" + ID,
          "http://user:pw@localhost:8787/r/" + ID, "http://localhost:08787/r/" + ID, "http://localhost:8787/r/" + ID + "#x",
          "http://local host:8787/r/" + ID, "https://localhost:8787/r/" + ID, "http://localhost:74323/r/" + ID,
          "http://localhost:/r/" + ID, "http://[::1]:8787/r/" + ID, "http://localhost:8787@evil.example:8787/r/" + ID,
          "http://127.0.0.1:8787/r/ABC", "http://127.0.0.1:8787//r/" + ID, "/r/" + ID, "localhost:8787", "",
          "url=http%3A%2F%2F127.0.0.1%3A8787%2Fr%2F" + ID, "url=http://localhost:8787/r/" + ID + "&x=1"]:
    put("registry_resolve_fuzz", q)


def rec(i, sn, extra=""):
    return ('{"id":"%s","serialNo":"%s","uasCode":"FPV%08d","createdAt":"2024-05-01T08:00:00.000+08:00"%s}'
            % (ID[:-1] + str(i), sn, i, extra))


legacy = [
    "  \n[" + rec(1, "SN-000001", ',"modelName":"M1","ownerName":null,"x":1') + "," + rec(2, "SN-000002") + "]",
    "[]", "[" + rec(1, "SN-000001") + "]",
    '[["%s","SN-000003","FPV00000003","M","O","2024-05-01T00:00:00Z"]]' % ID,
    '[["%s","SN-000003","FPV00000003","M","O"]]' % ID, "[" + rec(1, "SN-1") + "]",
    '[{"id":"a","id":"b"}]', "{}", "[1]", '[{"id":1}]', "\ufeff[]", "[" + rec(1, "SN-000001", ',"modelName":5') + "]",
]
for t in legacy:
    put("store_legacy_fuzz", b"\x00" + t.encode())
for t in ['{"retainPrevious":true}', '{"retainPrevious":false,"x":1}', '{"retainPrevious":"yes"}', "{}", "[]",
          "true", "", "{"]:
    put("store_legacy_fuzz", b"\x01" + t.encode())

for p in ["/api/maps/tile/vec_w/3/1/2", "/api/maps/tile/img_w/18/262143/0", "/api/maps/tile/cia_w/0/0/0",
          "/api/maps/tile/cva_w/19/0/0", "/api/maps/tile/vec_w/2/4/0", "/api/maps/tile/vec_w/256/0/0",
          "/api/maps/tile/vec_w/1/+1/0", "/api/maps/tile/xyz/1/0/0", "/api/maps/tile/vec_w/1/0/0/",
          "/api/maps/tile/vec_w/1/0/4294967296", "/api/maps/tile/vec_w/1/0/0?x=1", "/api/maps/tile//1/0/0"]:
    put("maps_tiles_fuzz", b"\x00" + p.encode())
for b in [png, jpeg, b"\xff\xd8", b"GIF89a", b""]:
    put("maps_tiles_fuzz", b"\x01" + b)
