#!/usr/bin/env python3
"""Independent model of the stored-voice conversion arithmetic (normalise to a peak of 28000,
then interpolate up by rd and average down by rs, in truncating integer arithmetic).

usage: convert_model.py RS RD < samples.s16le > out.s16le
       convert_model.py --self-check
"""
import struct
import sys


def tdiv(a, b):
    """Integer division truncating toward zero, as C does."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def normalise(x):
    peak = max((abs(v) for v in x), default=0)
    if 0 < peak < 28000:
        return [tdiv(v * 28000, peak) for v in x]
    return list(x)


def resample(x, rs, rd):
    n = len(x) * rd // rs - 1
    if n < 0:
        n = 0
    if rs == rd:
        return x[:n]
    out = []
    acc = j = 0
    for i in range(len(x) - 1):
        h = x[i]
        step = tdiv(x[i + 1] - x[i], rd)
        for _ in range(rd):
            if len(out) >= n:
                break
            acc += h
            j += 1
            if j == rs:
                out.append(tdiv(acc, rs))
                acc = j = 0
            h += step
    last = x[-1] if x else 0
    while len(out) < n:  # upsampling: the tail the interpolation does not reach repeats the end
        out.append(last)
    return out


def self_check():
    assert resample([0, 100, 200, 300], 16, 8) == [92]
    assert resample([0, 100, 200, 300, 400, 500], 16, 8) == [92, 292]
    assert resample([1000, -1000] * 3, 11, 8) == [-113, 318, -113]
    assert normalise([14000, -7000]) == [28000, -14000]
    assert normalise([-32768, 5]) == [-32768, 5]


def main():
    if sys.argv[1:] == ["--self-check"]:
        self_check()
        print("ok")
        return
    rs, rd = int(sys.argv[1]), int(sys.argv[2])
    data = sys.stdin.buffer.read()
    x = list(struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2]))
    y = resample(normalise(x), rs, rd)
    sys.stdout.buffer.write(struct.pack("<%dh" % len(y), *y))


if __name__ == "__main__":
    main()
