#!/usr/bin/env python3
"""Produced tests/target/vsprintf/time_cases.inc: Python's datetime is the
reference for the calendar behind "%ptT".
    python3 tests/target/data/gen_time_cases.py > tests/target/vsprintf/time_cases.inc
"""
import datetime

secs = [0, 1, 59, 86399, 86400, 951782400, 951868799, 978307200, 1234567890, 1709210096,
        2147483647, 2147483648, 4102444800, 4107542399, 253402300799, -1, -86400, -2208988800,
        -11644473600, 1e10, 68256000000]
epoch = datetime.datetime(1970, 1, 1)
print("static const struct { long long secs; const char* text; int yday, wday; } time_cases[] = {")
for s in secs:
    s = int(s)
    d = epoch + datetime.timedelta(seconds=s)
    print('    {%dLL, "%s", %d, %d},' % (s, d.strftime("%Y-%m-%dT%H:%M:%S"), d.timetuple().tm_yday - 1,
                                      (d.weekday() + 1) % 7))
print("};")
