#!/usr/bin/env python3
"""Writes the small sample data sets under data/ with a fixed seed.

vectors.txt  500 clustered 20-dimensional float vectors (VECTOR_L2, VECTOR_L1)
words.txt    500 invented words, with misspelt variants (TEXT, TEXT_LENGTH)
urls.txt     300 sets of URLs drawn from topical site groups (URL)
proteins.txt 200 letter sequences over the 23-letter alphabet (DNA)
"""
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "data")


def vectors(rng, n=500, dims=20, clusters=10):
    centres = [[rng.uniform(0, 100) for _ in range(dims)] for _ in range(clusters)]
    lines = []
    for _ in range(n):
        c = rng.choice(centres)
        spread = rng.choice([2.0, 5.0, 10.0])
        lines.append(" ".join("%.4f" % (x + rng.gauss(0, spread)) for x in c))
    return lines


SYLLABLES = ("ba be bi bo bu ca ce co cu da de di do ka ke ki ko la le li lo lu "
             "ma me mi mo mu na ne ni no nu pa pe pi po ra re ri ro ru sa se si "
             "so su ta te ti to tu va ve vi vo za ze zi an en in on ar er or st "
             "tr pl gr th sh ch").split()


def word(rng):
    return "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 5)))


def misspell(rng, w):
    i = rng.randrange(len(w))
    op = rng.randrange(3)
    letter = chr(ord("a") + rng.randrange(26))
    if op == 0:
        return w[:i] + letter + w[i + 1:]
    if op == 1:
        return w[:i] + letter + w[i:]
    return w[:i] + w[i + 1:] if len(w) > 1 else w + letter


def words(rng, n=500):
    out = []
    while len(out) < n:
        w = word(rng)
        out.append(w)
        for _ in range(rng.choice([0, 0, 1, 2])):
            if len(out) < n:
                out.append(misspell(rng, w))
    rng.shuffle(out)
    return out


def urls(rng, n=300):
    topics = ["news", "sport", "music", "travel", "science", "food"]
    pool = {t: ["http://www.%s%d.example/%s/page%d" % (t, s, t, p)
                for s in range(6) for p in range(5)] for t in topics}
    lines = []
    for _ in range(n):
        picked = set()
        main = rng.choice(topics)
        for _ in range(rng.randint(1, 20)):
            t = main if rng.random() < 0.8 else rng.choice(topics)
            picked.add(rng.choice(pool[t]))
        s = sorted(picked)
        lines.append("%d %s" % (len(s), " ".join(s)))
    return lines


def proteins(rng, n=200):
    letters = "ARNDCQEGHILKMFPSTWYVXZB"
    families = ["".join(rng.choice(letters[:20]) for _ in range(rng.randint(20, 40)))
                for _ in range(12)]
    out = []
    for _ in range(n):
        s = list(rng.choice(families))
        for _ in range(rng.randint(0, 6)):
            i = rng.randrange(len(s))
            s[i] = rng.choice(letters[:20])
        out.append("".join(s))
    return out


def main():
    rng = random.Random(20261221)
    os.makedirs(OUT, exist_ok=True)
    for name, lines in (("vectors.txt", vectors(rng)), ("words.txt", words(rng)),
                        ("urls.txt", urls(rng)), ("proteins.txt", proteins(rng))):
        with open(os.path.join(OUT, name), "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
