#!/usr/bin/env python3
"""Writes a large version of the bundled sample: both example jobs at scale.

    generate_large_sample.py OUT_DIR [--records N] [--memory-limit 1GB]

OUT_DIR receives the three customer datasets of the identity example (together N records,
default 1,000,000, from 2N/5 made-up people), a job file for examples/link_csv whose output is
OUT_DIR/identity_graph.csv, and a configuration folder OUT_DIR/profiles for
examples/compile_profiles over that graph, the customer datasets and generated contact
preferences, orders and store purchases (about four fact rows per customer record). The job file
caps DuckDB's memory at the given limit and spills to OUT_DIR/spill.

The files look like real exports: each person's records are spread over the three datasets,
and each file's rows are shuffled, so neither row order nor ids follow the people. Names are
made of syllables, so people rarely share a name and zip code; e-mail addresses and phones
belong to one person each and are written in several ways, with typos in some names and e-mail
addresses and some values missing. As in real files, strangers share placeholder values: about
3 in 100 phones are placeholders, mostly without any digit ("N/A", "unknown", ..., and
"000-000-0000"), and a few test addresses ("test@test.com", ...) recur, each fewer times than the
large-block limit of 100. The output is
fixed by the record count: running the script again rewrites identical files.
"""

import argparse
import csv
import random
import re
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
SYLLABLES = ["an", "be", "ca", "de", "el", "fi", "ga", "ho", "is", "jo", "ka", "li", "ma", "ne",
             "or", "pa", "qu", "ri", "sa", "te", "ul", "vi", "wy", "zo"]
PLACES = [("portland", "OR", "503"), ("seattle", "WA", "206"), ("austin", "TX", "512"),
          ("denver", "CO", "303"), ("boston", "MA", "617"), ("chicago", "IL", "312"),
          ("atlanta", "GA", "404"), ("madison", "WI", "608")]
STREETS = ["Oak St", "Maple Ave", "Pine Rd", "Cedar Ln", "Elm St", "Birch Way", "Lake Dr", "Hill Ct"]
DOMAINS = ["example.com", "mail.example.org", "gmail.com", "inbox.example.net"]
CHANNELS = ["email", "sms", "post"]
OPT_INS = ["true", "false", "yes", "no", "unknown", ""]
STORES = ["downtown", "airport", "mall", "harbour"]


def mix(*values):
    """A fixed pseudo-random 32-bit number for the given integers (no global random state)."""
    h = 2166136261
    for v in values:
        h = ((h ^ (v & 0xFFFFFFFF)) * 16777619) & 0xFFFFFFFF
        h ^= h >> 13
        h = (h * 0x5BD1E995) & 0xFFFFFFFF
        h ^= h >> 15
    return h


def word(seed, count):
    return "".join(SYLLABLES[mix(seed, k) % len(SYLLABLES)] for k in range(count))


def person(p):
    first = word(p * 4 + 1, 2 + mix(p, 99) % 2).capitalize()
    last = word(p * 4 + 2, 3).capitalize()
    city, state, area = PLACES[p % len(PLACES)]
    exchange, line = 200 + (p // 10000) % 800, p % 10000
    return {
        "first": first, "last": last, "city": city.capitalize(), "state": state,
        "zip": f"{10000 + mix(p, 7) % 89999:05d}",
        "street": f"{100 + mix(p, 3) % 9800} {STREETS[p % len(STREETS)]}",
        "email": f"{first.lower()}.{last.lower()}{p % 1000}@{DOMAINS[p % len(DOMAINS)]}",
        "phone_digits": (area, f"{exchange:03d}", f"{line:04d}"),
        "birthdate": f"{1940 + mix(p, 5) % 65}-{1 + mix(p, 6) % 12:02d}-{1 + mix(p, 8) % 28:02d}",
        "ref": f"p{p:07d}",
    }


def phone(p, r):
    area, exchange, line = p["phone_digits"]
    style = r % 7
    if style == 0:
        return ""
    if style == 1:
        return f"({area}) {exchange}-{line}"
    if style == 2:
        return f"+1 {area} {exchange} {line}"
    return f"{area}-{exchange}-{line}"


def typo(text, r):
    at = mix(r, 11) % len(text)
    return text[:at] + "x" + text[at + 1:]


def email(p, r, tag):
    address = p["email"]
    style = r % 6
    if style == 0:
        return address.upper()
    if style == 1:
        local, domain = address.split("@")
        return f"{local}+{tag}@{domain}"
    if style == 2 and r % 12 == 2:
        local, domain = address.split("@")
        return f"{typo(local, r)}@{domain}"
    return address


def write(path, header, rows):
    with open(path, "w", newline="", encoding="utf-8") as f:
        out = csv.writer(f)
        out.writerow(header)
        out.writerows(rows)


# Values that people type when a form insists on a phone: shared by strangers, and linking
# nobody once cleaned (a phone without a digit, or not a valid number, cleans to null). Together
# about 3 in 100 phones.
PLACEHOLDER_PHONES = [("N/A", 14), ("n/a", 4), ("unknown", 5), ("none", 3), ("-", 2), ("000-000-0000", 2)]
# Test addresses typed into sign-up forms. Each is shared by fewer records than the large-block
# limit (100), so the run is not refused; they link strangers, as in real files.
TEST_EMAILS = ["test@test.com", "noemail@example.com", "none@none.com", "test@example.com", "no@email.com",
               "a@a.com"]
TEST_EMAILS_PER_ADDRESS = 60
TEST_EMAIL_RATE = 2000  # one record in this many would give a test address, until its address is full


def placeholder_phone(r):
    pick = mix(r, 51) % 1000
    for value, per_thousand in PLACEHOLDER_PHONES:
        if pick < per_thousand:
            return value
        pick -= per_thousand
    return None


def customer_datasets(out, records):
    """Each record belongs to a person drawn at random (about 2.5 records per person, some people
    with one, some with many) and to a dataset drawn at random (half, three tenths, a fifth), so
    a person's records are spread over the files; each file's rows are shuffled, so neither its
    order nor its ids follow the people."""
    people = max(1, records * 2 // 5)
    crm, shop, news = [], [], []
    test_uses = {address: 0 for address in TEST_EMAILS}
    for r in range(records):
        p = person(mix(r, 1) % people)
        first = typo(p["first"], r) if r % 9 == 0 else p["first"]
        dataset = mix(r, 2) % 10
        mail = email(p, r, "crm" if dataset < 5 else "shop" if dataset < 8 else "news")
        if mix(r, 61) % TEST_EMAIL_RATE == 0:
            address = TEST_EMAILS[mix(r, 62) % len(TEST_EMAILS)]
            if test_uses[address] < TEST_EMAILS_PER_ADDRESS:
                test_uses[address] += 1
                mail = address
        tel = placeholder_phone(r) or phone(p, r)
        if dataset < 5:
            crm.append([f"C{r:07d}", first, p["last"], mail, tel, p["street"], p["city"],
                        p["state"], p["zip"], p["birthdate"], p["ref"]])
        elif dataset < 8:
            shop.append([str(5_000_000 + r), first.lower(), p["last"], mail, tel, p["zip"],
                         p["ref"]])
        else:
            news.append([f"N-{r:07d}", first, p["last"], mail, p["zip"], p["ref"]])
    shuffler = random.Random(records)
    for rows in (crm, shop, news):
        shuffler.shuffle(rows)
    write(out / "crm_customers.csv", ["CustomerID", "FirstName", "LastName", "Email", "Phone", "Street", "City",
                                      "State", "Zip", "BirthDate", "person_ref"], crm)
    write(out / "webshop_accounts.csv", ["account_id", "first", "last", "email_address", "mobile", "postcode",
                                         "person_ref"], shop)
    write(out / "newsletter_signups.csv", ["signup_id", "given_name", "family_name", "email", "zip", "person_ref"],
          news)
    return [row[0] for row in crm], [row[0] for row in shop]


def fact_datasets(out, crm_ids, shop_ids):
    write(out / "crm_preferences.csv", ["CustomerID", "email_opt_in", "sms_opt_in", "preferred_channel", "updated_at"],
          ([cid, OPT_INS[mix(i, 21) % len(OPT_INS)], OPT_INS[mix(i, 22) % len(OPT_INS)],
            CHANNELS[mix(i, 23) % len(CHANNELS)],
            f"2026-{1 + mix(i, 24) % 11:02d}-{1 + mix(i, 25) % 28:02d} 0{mix(i, 26) % 10}:00:00+00:00"]
           for i, cid in enumerate(crm_ids)))

    def orders():
        n = 0
        for i, account in enumerate(shop_ids):
            for k in range(mix(i, 31) % 9):
                n += 1
                yield [f"O{n:08d}", account, f"{2024 + mix(i, k, 32) % 3}-{1 + mix(i, k, 33) % 12:02d}-"
                       f"{1 + mix(i, k, 34) % 28:02d}", f"{(mix(i, k, 35) % 40000) / 100:.2f}",
                       "app" if mix(i, k, 36) % 2 else "web"]

    def purchases():
        n = 0
        for i, customer in enumerate(crm_ids):
            for k in range(mix(i, 41) % 7):
                n += 1
                yield [f"R{n:08d}", customer, f"{2024 + mix(i, k, 42) % 3}-{1 + mix(i, k, 43) % 12:02d}-"
                       f"{1 + mix(i, k, 44) % 28:02d} {10 + mix(i, k, 45) % 10}:{mix(i, k, 46) % 60:02d}:00",
                       f"{(mix(i, k, 47) % 30000) / 100:.2f}", STORES[mix(i, k, 48) % len(STORES)]]

    write(out / "orders.csv", ["order_id", "account_id", "order_date", "amount", "channel"], orders())
    write(out / "store_purchases.csv", ["receipt_id", "customer_id", "purchased_at", "spend", "store"], purchases())


def job_file(out, memory_limit):
    """The bundled job with this sample's output and the memory cap."""
    text = (REPO / "examples" / "data" / "link_job.yml").read_text(encoding="utf-8")
    text = re.sub(r"(?m)^output: .*$", "output: identity_graph.csv", text)
    text = re.sub(r"(?m)^overrides: .*$", "", text)  # the bundled overrides name sample records
    text += f"\n# Large-sample run: cap DuckDB's memory and spill beyond it.\n" \
            f"duckdb_memory_limit: {memory_limit}\nduckdb_temp_dir: spill\n"
    (out / "link_job.yml").write_text(text, encoding="utf-8")


def profile_config(out):
    """The bundled configuration with every dataset path moved to this sample."""
    profiles = out / "profiles"
    profiles.mkdir(exist_ok=True)
    text = (REPO / "examples" / "data" / "profiles" / "zuvo_config.yml").read_text(encoding="utf-8")
    # The identity graph is the job's output, identity_graph.csv, which job_file puts in `out` too.
    def moved(match):
        return match.group(1) + str(out / Path(match.group(2)).name)

    text = re.sub(r"(?m)^(\s*dataset: )(\S+)$", moved, text)
    (profiles / "zuvo_config.yml").write_text(text, encoding="utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", type=Path)
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--memory-limit", default="1GB")
    args = parser.parse_args()
    out = args.out_dir.resolve()
    out.mkdir(parents=True, exist_ok=True)
    crm_ids, shop_ids = customer_datasets(out, args.records)
    fact_datasets(out, crm_ids, shop_ids)
    job_file(out, args.memory_limit)
    profile_config(out)


if __name__ == "__main__":
    main()
