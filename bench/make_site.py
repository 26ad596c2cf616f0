#!/usr/bin/env python3
"""Writes the benchmark's local copy of the game site, the same bytes for the
same seed.

Layout under OUT:
  www/web201605/herodetail/<ename>.shtml(.gz)   hero pages, GBK, 60-100 KB, each
                  beside its gzip-coded copy (the site shape "gzip")
  www-plain/web201605/herodetail/<ename>.shtml  the same pages alone, served
                  without a content coding (the site shape "plain"; hard links)
  img/images/vemk/img201606/skin/hero-info/<ename>/<ename>-bigskin-<n>.jpg
  manifest.json   every hero in list order with its skins (name, image size,
                  SHA-256), and the one hero whose single image is the big body
  stamp.json      the arguments the tree was made with; a tree whose stamp
                  matches is left as it is

The hero list itself is written by the driver (bench.py), which serves the
first k heroes of the manifest for a run at k heroes: hero i is the same at
every scale.

Usage: make_site.py --out DIR --seed S --heroes H --big-mib M
"""
from __future__ import annotations

import argparse
import gzip
import hashlib
import json
import os
import random
import shutil
from pathlib import Path

GENERATOR_VERSION = 4
FIRST_ENAME = 105
BIG_ENAME = 9999
PAGE_BYTES = (60_000, 100_000)
IMAGE_BYTES = (100_000, 600_000)
SKINS_PER_HERO = (4, 6)
POOL_BYTES = 8 << 20

# Common words, so that the pages read like Chinese prose to an encoding
# detector (which judges by character frequencies) rather than random glyphs.
WORDS = (
    "英雄 技能 伤害 攻击 防御 法术 物理 生命 能量 装备 道具 队伍 战场 地图 "
    "对手 队友 怪物 城堡 高塔 宝石 团战 支援 控制 位移 护盾 恢复 冷却 时间 "
    "目标 范围 敌人 友军 效果 增加 减少 提升 造成 获得 持续 秒 点 每次 命中 "
    "我们 你们 他们 这个 那个 一个 没有 可以 因为 所以 但是 如果 已经 还是 "
    "时候 地方 东西 事情 问题 世界 历史 故事 传说 王国 城市 山谷 大陆 远古 "
    "力量 智慧 勇气 荣耀 命运 守护 正义 自由 和平 战争 胜利 失败 希望 梦想 "
    "剑 刀 枪 弓 盾 火焰 冰霜 雷电 风暴 月光 星辰 太阳 大地 海洋 天空 "
    "少年 少女 将军 武士 法师 射手 刺客 卫士 医者 战士 国王 公主 骑士 "
    "出生 成长 学习 修炼 离开 回到 发现 寻找 相信 保护 挑战 战斗 前进 "
    "非常 特别 十分 一直 总是 终于 突然 慢慢 重新 同时 之后 之前 其中 "
    "能够 需要 应该 表示 认为 知道 看到 听到 想要 喜欢 明白 开始 结束 "
    "的 了 在 是 有 和 就 不 也 都 而 及 与 着 或 被 把 让 向 从 到 对"
).split()
NAME_CHARS = (
    "云风月山河海天星辰龙虎凤鹤松竹梅兰剑影青白玄明光华安宁远清逸飞扬雪霜"
    "雷火文武德仁义礼智信忠勇平川林石泉溪岚峰岩松柏江湖长歌行秋冬春夏晨曦"
)
SKIN_CHARS = (
    "星月花梦幻光影夜雪冰火龙凤云海天神仙灵金银紫红蓝白黑锦绣琉璃翡翠珍珠"
    "春夏秋冬晨暮曙晓歌舞诗画战甲羽翼之心魂铁骑流霞烟雨旅人使者守望誓约"
)


def sentence(rng: random.Random) -> str:
    clauses = []
    for _ in range(rng.randint(1, 3)):
        clauses.append("".join(rng.choice(WORDS) for _ in range(rng.randint(4, 10))))
    return "，".join(clauses) + "。"


def paragraph(rng: random.Random) -> str:
    return "".join(sentence(rng) for _ in range(rng.randint(3, 8)))


def unique_name(rng: random.Random, chars: str, sizes: tuple, taken: set) -> str:
    while True:
        name = "".join(rng.choice(chars) for _ in range(rng.randint(*sizes)))
        if name not in taken:
            taken.add(name)
            return name


def head(cname: str) -> str:
    return (
        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"gbk\">\n"
        f"<title>{cname} - 英雄资料</title>\n"
        "<meta name=\"keywords\" content=\"英雄,技能,皮肤,攻略\">\n"
        "<link rel=\"stylesheet\" href=\"/web201605/css/hero.css\">\n"
        "<script src=\"/web201605/js/jquery.js\"></script>\n</head>\n<body>\n"
        "<div class=\"header\"><ul class=\"nav\">"
        + "".join(f"<li><a href=\"/web201605/{p}.shtml\">{t}</a></li>"
                  for p, t in (("index", "首页"), ("news", "新闻"), ("herolist", "英雄"),
                               ("raiders", "攻略"), ("match", "赛事")))
        + "</ul></div>\n"
    )


def filler_block(rng: random.Random, index: int) -> str:
    kind = index % 3
    if kind == 0:
        return f"<div class=\"hero-story\"><h3>{rng.choice(WORDS)}{rng.choice(WORDS)}</h3>" \
               f"<p>{paragraph(rng)}</p><p>{paragraph(rng)}</p></div>\n"
    if kind == 1:
        return (f"<div class=\"skill-show\"><p class=\"skill-name\"><b>{rng.choice(WORDS)}"
                f"{rng.choice(WORDS)}</b><span>冷却值：{rng.randint(2, 60)}</span>"
                f"<span>消耗：{rng.randint(0, 120)}</span></p>"
                f"<p class=\"skill-desc\">{paragraph(rng)}</p>"
                f"<img src=\"/images/skill/{rng.randint(1000, 9999)}.png\" alt=\"\"></div>\n")
    return ("<ul class=\"hero-relate\">"
            + "".join(f"<li><a href=\"/web201605/herodetail/{rng.randint(105, 600)}.shtml\">"
                      f"<img src=\"/images/head/{rng.randint(105, 600)}.jpg\" width=\"60\">"
                      f"<span>{rng.choice(WORDS)}</span></a></li>" for _ in range(6))
            + f"</ul><p class=\"tips\">{sentence(rng)}</p>\n")


def skin_list(ename: int, skins: list, rng: random.Random) -> str:
    value = "|".join(f"{name}&{rng.randint(0, 40)}" for name in skins)
    items = "".join(
        f"<li><i><img src=\"/images/vemk/img201606/heroimg/{ename}/{ename}-smallskin-{n}.jpg\""
        f" data-imgname=\"{ename}-bigskin-{n}.jpg\"></i><p>{name}</p></li>"
        for n, name in enumerate(skins, start=1))
    return (f"<div class=\"pic-pf\"><ul class=\"pic-pf-list pic-pf-list3\" data-imgname=\"{value}\">"
            f"{items}</ul></div>\n")


def hero_page(ename: int, cname: str, skins: list, rng: random.Random) -> bytes:
    """The page in GBK, its size drawn from PAGE_BYTES; the skin list sits
    about a third of the way in, among ordinary blocks."""
    target = rng.randint(*PAGE_BYTES)
    tail = "<div class=\"footer\"><p>版权所有 保留一切权利</p></div>\n</body>\n</html>\n"
    parts = [head(cname)]
    size = len(parts[0].encode("gbk"))
    index = 0
    listed = False
    while True:
        if not listed and size >= target // 3:
            parts.append(skin_list(ename, skins, rng))
            listed = True
        block = filler_block(rng, index)
        index += 1
        block_size = len(block.encode("gbk"))
        if listed and size + block_size + len(tail.encode("gbk")) > target:
            break
        parts.append(block)
        size += block_size
    parts.append(tail)
    return "".join(parts).encode("gbk")


def image_bytes(pool: bytes, label: str, size: int, rng: random.Random) -> bytes:
    """A JPEG start and end around pool bytes from a random offset (wrapping),
    with the label so that no two images are equal."""
    start = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
    comment = label.encode()
    start += b"\xff\xfe" + (len(comment) + 2).to_bytes(2, "big") + comment
    body_size = size - len(start) - 2
    offset = rng.randrange(len(pool))
    chunks = []
    while body_size > 0:
        piece = pool[offset:offset + body_size]
        chunks.append(piece)
        body_size -= len(piece)
        offset = 0
    return start + b"".join(chunks) + b"\xff\xd9"


def write(path: Path, data: bytes) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def write_page(out: Path, ename: int, page: bytes) -> None:
    path = out / "www/web201605/herodetail" / f"{ename}.shtml"
    write(path, page)
    # nginx's gzip_static sends the precompressed copy to a client that accepts
    # gzip, as a site's pages usually go out; where there is none (www-plain),
    # the page goes out as it is.
    write(path.with_name(path.name + ".gz"), gzip.compress(page, 6, mtime=0))
    plain = out / "www-plain/web201605/herodetail" / path.name
    plain.parent.mkdir(parents=True, exist_ok=True)
    os.link(path, plain)


def write_image(out: Path, ename: int, number: int, data: bytes) -> dict:
    write(out / "img/images/vemk/img201606/skin/hero-info" / str(ename)
          / f"{ename}-bigskin-{number}.jpg", data)
    return {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def make_hero(out: Path, pool: bytes, seed: int, ename: int, cname: str,
              skin_count: int, image_sizes: list) -> dict:
    rng = random.Random(f"{seed}:{ename}")
    taken: set = set()
    skins = [unique_name(rng, SKIN_CHARS, (2, 5), taken) for _ in range(skin_count)]
    write_page(out, ename, hero_page(ename, cname, skins, rng))
    entries = []
    for number, (name, size) in enumerate(zip(skins, image_sizes), start=1):
        data = image_bytes(pool, f"{ename}/{number}", size, rng)
        entries.append({"name": name, **write_image(out, ename, number, data)})
    return {"ename": ename, "cname": cname, "skins": entries}


def make_site(out: Path, seed: int, heroes: int, big_mib: int) -> None:
    rng = random.Random(seed)
    pool = rng.randbytes(POOL_BYTES)
    cnames: set = set()
    manifest = {"heroes": []}
    for i in range(heroes):
        cname = unique_name(rng, NAME_CHARS, (2, 4), cnames)
        count = rng.randint(*SKINS_PER_HERO)
        sizes = [rng.randint(*IMAGE_BYTES) for _ in range(count)]
        manifest["heroes"].append(make_hero(out, pool, seed, FIRST_ENAME + i, cname, count, sizes))
    big_name = unique_name(rng, NAME_CHARS, (5, 5), cnames)
    manifest["big"] = make_hero(out, pool, seed, BIG_ENAME, big_name, 1, [big_mib << 20])
    (out / "manifest.json").write_text(json.dumps(manifest, ensure_ascii=False, indent=1),
                                       encoding="utf-8")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--seed", type=int, default=2016)
    parser.add_argument("--heroes", type=int, default=110)
    parser.add_argument("--big-mib", type=int, default=200)
    args = parser.parse_args()
    stamp = {"version": GENERATOR_VERSION, "seed": args.seed, "heroes": args.heroes,
             "big_mib": args.big_mib}
    stamp_path = args.out / "stamp.json"
    if stamp_path.exists() and json.loads(stamp_path.read_text()) == stamp:
        print(f"site in {args.out} is up to date")
        return
    for part in ("www", "www-plain", "img", "manifest.json", "stamp.json"):
        target = args.out / part
        if target.is_dir():
            shutil.rmtree(target)
        elif target.exists():
            target.unlink()
    args.out.mkdir(parents=True, exist_ok=True)
    make_site(args.out, args.seed, args.heroes, args.big_mib)
    stamp_path.write_text(json.dumps(stamp))
    print(f"site for {args.heroes} heroes (seed {args.seed}) written to {args.out}")


if __name__ == "__main__":
    main()
