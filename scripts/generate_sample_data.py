#!/usr/bin/env python3
"""Writes the identity example's sample data to examples/data/.

Three datasets of made-up customers: a CRM export, webshop accounts and newsletter sign-ups.
The same people recur across (and within) the datasets with the usual mess: upper-case and
tagged e-mail addresses, dotted webmail addresses, phones written several ways, typos in names,
missing values, and an address that is no address. Every record carries the made-up person it
belongs to (`person_ref`), so a run can be checked against the truth.

The output is fixed by the seed: running the script again rewrites identical files.
"""

import csv
import random
import unicodedata
from pathlib import Path

SEED = 20240305
OUT = Path(__file__).resolve().parent.parent / "examples" / "data"

FIRST = ["Olivia", "Liam", "Emma", "Noah", "Ava", "Elijah", "Sophia", "Mateo", "Isabella", "Lucas",
         "Mia", "Levi", "Amelia", "Ezra", "Harper", "Asher", "Evelyn", "James", "Luna", "Leo",
         "Chloé", "Jürgen", "Zoë", "Renée", "José", "Björn", "Aisha", "Kenji", "Priya", "Tomás"]
LAST = ["Garcia", "Smith", "Johnson", "Nguyen", "Brown", "Martínez", "Davis", "Lopez", "Wilson",
        "Anderson", "Thomas", "Taylor", "Moore", "Jackson", "Martin", "Lee", "Pérez", "Thompson",
        "White", "Harris", "Sánchez", "Clark", "Ramírez", "Lewis", "Robinson", "Walker", "Young",
        "Allen", "King", "Wright"]
PLACES = [("Portland", "OR", "97201", "503"), ("Seattle", "WA", "98101", "206"),
          ("Austin", "TX", "78701", "512"), ("Denver", "CO", "80202", "303"),
          ("Boston", "MA", "02108", "617"), ("Chicago", "IL", "60601", "312"),
          ("Atlanta", "GA", "30303", "404"), ("Madison", "WI", "53703", "608")]
STREETS = ["Oak St", "Maple Ave", "Pine Rd", "Cedar Ln", "Elm St", "Birch Way", "Lake Dr", "Hill Ct"]
DOMAINS = ["example.com", "mail.example.org", "gmail.com", "inbox.example.net"]

PEOPLE = 90


def make_people(rng):
    names = rng.sample([(f, l) for f in FIRST for l in LAST], PEOPLE)
    people = []
    for i, (first, last) in enumerate(names):
        city, state, zip_code, area = rng.choice(PLACES)
        local = "".join(ch for ch in unicodedata.normalize("NFKD", f"{first}.{last}".lower()) if ch.isascii())
        exchange = 200 + i * 7
        if exchange % 100 == 11:  # N11 codes are service numbers, never exchanges
            exchange += 1
        people.append({
            "ref": f"P{i + 1:04d}",
            "first": first,
            "last": last,
            "email": f"{local}{i + 1}@{rng.choice(DOMAINS)}",
            "area": area,
            # Distinct exchange and line per person, so two people never share a number.
            "exchange": exchange,
            "line": 1000 + i * 37,
            "street": f"{rng.randint(10, 9999)} {rng.choice(STREETS)}",
            "city": city,
            "state": state,
            "zip": zip_code,
            "birthdate": f"{rng.randint(1950, 2004)}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}",
        })
    return people


def phone(person, style):
    a, e, n = person["area"], person["exchange"], person["line"]
    return [f"({a}) {e}-{n}", f"+1 {a} {e} {n}", f"{a}.{e}.{n}", f"1-{a}-{e}-{n}", f"{a}{e}{n}"][style % 5]


def typo(rng, word):
    """One slip of the keyboard: a dropped, doubled or swapped letter."""
    if len(word) < 4:
        return word + word[-1]
    i = rng.randint(1, len(word) - 2)
    kind = rng.randint(0, 2)
    if kind == 0:
        return word[:i] + word[i + 1:]
    if kind == 1:
        return word[:i] + word[i] + word[i:]
    return word[:i] + word[i + 1] + word[i] + word[i + 2:]


def messy_email(rng, email, tag):
    local, domain = email.split("@")
    choice = rng.randint(0, 3)
    if choice == 0:
        return email.upper()
    if choice == 1:
        return f"{local}+{tag}@{domain}"
    if choice == 2 and domain == "gmail.com":
        return local.replace(".", "") + "@gmail.com"  # the webmail ignores dots
    return f"  {local.capitalize()}@{domain.upper()} "


def write(name, header, rows):
    with open(OUT / name, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        writer.writerow(header)
        writer.writerows(rows)


def main():
    rng = random.Random(SEED)
    people = make_people(rng)
    OUT.mkdir(parents=True, exist_ok=True)

    # CRM: the first 60 people, each once, plus four entered twice under a new id with a typo
    # in the first name; person 16 later changed address, e-mail and phone (see the sign-ups).
    crm = []
    for i, p in enumerate(people[:60]):
        crm.append([f"C{1000 + i}", p["first"], p["last"].upper() if i % 7 == 0 else p["last"], p["email"],
                    phone(p, i), p["street"], p["city"], p["state"], p["zip"], p["birthdate"], p["ref"]])
    for j, i in enumerate([3, 17, 28, 41]):
        p = people[i]
        crm.append([f"C{1100 + j}", typo(rng, p["first"]), p["last"], messy_email(rng, p["email"], "crm"),
                    "", p["street"], p["city"], p["state"], p["zip"], p["birthdate"], p["ref"]])
    crm[9][3] = "n/a"  # no address at all: this record links by its phone alone
    write("crm_customers.csv",
          ["CustomerID", "FirstName", "LastName", "Email", "Phone", "Street", "City", "State", "Zip",
           "BirthDate", "person_ref"], crm)

    # Webshop: people 30 to 74, e-mail written another way; one in three has a typo in the
    # address and is found by phone instead; some gave no phone.
    shop = []
    for k, p in enumerate(people[30:75]):
        email = messy_email(rng, p["email"], "shop")
        tel = phone(p, k + 2) if k % 4 != 0 else ""
        if k % 3 == 1 and tel:
            email = typo(rng, p["email"].split("@")[0]) + "@" + p["email"].split("@")[1]
        shop.append([f"{50000 + k * 13}", p["first"].lower(), p["last"], email, tel, p["zip"], p["ref"]])
    write("webshop_accounts.csv",
          ["account_id", "first", "last", "email_address", "mobile", "postcode", "person_ref"], shop)

    # Newsletter: people 55 to 89 (the last 15 appear nowhere else), name in one field-pair,
    # e-mail only; person 16 signed up with a new address and no phone, which no rule can link
    # to the CRM: the overrides file merges the two.
    news = []
    for k, p in enumerate(people[55:90]):
        first = typo(rng, p["first"]) if k % 5 == 0 else p["first"]
        news.append([f"N-{k + 1:03d}", first, p["last"], messy_email(rng, p["email"], "news"), p["zip"], p["ref"]])
    moved = people[15]
    news.append(["N-900", moved["first"], moved["last"], "new.address.16@inbox.example.net", "10001", moved["ref"]])
    write("newsletter_signups.csv",
          ["signup_id", "given_name", "family_name", "email", "zip", "person_ref"], news)

    write("overrides.csv",
          ["source_id", "source_dataset", "forced_profile_id", "override_type", "timestamp", "notes"],
          [["C1015", "crm", "profile-moved-0016", "merge", "2024-02-01 09:30:00", "same customer, moved"],
           ["N-900", "newsletter", "profile-moved-0016", "merge", "2024-02-01 09:30:00", "same customer, moved"]])


if __name__ == "__main__":
    main()
