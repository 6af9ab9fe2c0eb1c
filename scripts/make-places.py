#!/usr/bin/python3
"""Builds the places gazetteer (places.tsv) from GeoNames-derived data.

usage: make-places.py CITIES500_TXT ADMIN1_JSON COUNTRIES_JSON OUTPUT

Writes one "C<TAB>code<TAB>name" line per country, then one
"name<TAB>lat<TAB>lon<TAB>country code<TAB>region<TAB>population" line per
town of 1000 people or more, in the order of the GeoNames file. The output is
written to a temporary file and renamed into place.
"""
import json
import os
import sys

MIN_POPULATION = 1000
# Sections of a town (neighbourhoods) and places that no longer exist.
SKIPPED_FEATURES = {"PPLX", "PPLH", "PPLQ", "PPLW", "PPLCH"}


def clean(text):
    """A field without the characters that separate fields or lines."""
    return " ".join(text.replace("\t", " ").replace("\r", " ").replace("\n", " ").split())


def is_number(text):
    try:
        value = float(text)
    except ValueError:
        return False
    return value == value and abs(value) <= 180


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__.strip())
    cities_path, admin1_path, countries_path, out_path = argv[1:]

    with open(admin1_path, encoding="utf-8") as f:
        regions = {entry["code"]: clean(entry["name"]) for entry in json.load(f)}
    with open(countries_path, encoding="utf-8") as f:
        countries = {code: clean(name) for code, name in json.load(f).items()}

    lines = ["Place names from GeoNames, CC BY 4.0\n"]
    for code in sorted(countries):
        lines.append(f"C\t{code}\t{countries[code]}\n")

    towns = 0
    with open(cities_path, encoding="utf-8") as f:
        for row in f:
            fields = row.rstrip("\n").split("\t")
            if len(fields) < 15:
                continue
            name, lat, lon = clean(fields[1]), fields[4], fields[5]
            feature, cc, admin1, population = fields[7], fields[8], fields[10], fields[14]
            if feature in SKIPPED_FEATURES or not name or not cc:
                continue
            if not population.isdigit() or int(population) < MIN_POPULATION:
                continue
            if not (is_number(lat) and is_number(lon)):
                continue
            region = regions.get(f"{cc}.{admin1}", "")
            lines.append(f"{name}\t{lat}\t{lon}\t{cc}\t{region}\t{int(population)}\n")
            towns += 1
    if towns == 0:
        sys.exit(f"make-places.py: no towns in {cities_path}")

    temp = out_path + ".tmp"
    with open(temp, "w", encoding="utf-8", newline="\n") as f:
        f.writelines(lines)
    os.replace(temp, out_path)


if __name__ == "__main__":
    main(sys.argv)
