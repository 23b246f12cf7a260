#!/usr/bin/python3
"""Sunrise and sunset for every day of a year at one place, by python3-astral's solar
equations, for tst_schedule_sun to compare with. Prints one line per local date:
"YYYY-MM-DD SUNRISE SUNSET", each an epoch second or "-" when the sun does not cross the
horizon that day.

Usage: sun_reference.py LATITUDE LONGITUDE ZONE YEAR

The day is the solar day whose noon falls on the local date; declination and the equation of
time are taken from astral at the event itself (astral's own sunrise_utc takes them at 0h UTC,
minutes off at high latitudes)."""
import datetime
import math
import sys
import zoneinfo

from astral import Astral

ZENITH = 90.833
REFINEMENTS = 3


def solar(astral, epoch):
    jc = astral._jday_to_jcentury(2440587.5 + epoch / 86400.0)
    return astral._sun_declination(jc), astral._eq_of_time(jc)


def hour_angle(astral, latitude, declination):
    try:
        return math.degrees(astral._hour_angle(latitude, declination, ZENITH))
    except ValueError:  # math domain error: polar day or night
        return None


def event(astral, latitude, longitude, zone, day, sign):
    latitude = max(-89.8, min(89.8, latitude))
    noon = datetime.datetime.combine(day, datetime.time(12), zone).timestamp()
    midnight = round(noon / 86400.0 - 0.5 + longitude / 360.0) * 86400

    def at(h, eq):
        return midnight + (720.0 - 4.0 * longitude + sign * 4.0 * h - eq) * 60.0

    t = at(0, 0)
    dec, eq = solar(astral, t)
    h = hour_angle(astral, latitude, dec)
    if h is None:
        return None
    t = at(h, eq)
    for _ in range(REFINEMENTS):
        dec, eq = solar(astral, t)
        h = hour_angle(astral, latitude, dec)
        if h is None:
            break
        t = at(h, eq)
    return round(t)


def main():
    latitude, longitude = float(sys.argv[1]), float(sys.argv[2])
    zone = zoneinfo.ZoneInfo(sys.argv[3])
    year = int(sys.argv[4])
    astral = Astral()
    day = datetime.date(year, 1, 1)
    while day.year == year:
        rise = event(astral, latitude, longitude, zone, day, -1)
        sett = event(astral, latitude, longitude, zone, day, +1)
        print(day.isoformat(), "-" if rise is None else rise, "-" if sett is None else sett)
        day += datetime.timedelta(days=1)


if __name__ == "__main__":
    main()
