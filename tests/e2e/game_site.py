"""The game site's URL forms and small builders for end-to-end cases."""

from __future__ import annotations

from fake_site import FakeSite
from harness import LINE_END, html_response, image_response, json_response

SITE_HOST = "www.game.example"
IMG_HOST = "img.game.example"
LIST_URL = f"https://{SITE_HOST}/web201605/js/herolist.json"
PROMPT = "全部下载完成，任意键退出".encode()
PROGRESS = "正在下载：".encode()


def page_url(ename: str) -> str:
    """The hero page URL for an ename as it goes out (already percent-encoded)."""
    return f"https://{SITE_HOST}/web201605/herodetail/{ename}.shtml"


def image_url(ename: str, number: int) -> str:
    """The image URL of skin `number` of the hero."""
    return (f"http://{IMG_HOST}/images/vemk/img201606/skin/hero-info/"
            f"{ename}/{ename}-bigskin-{number}.jpg")


def skin_page(value: str, extra: str = "") -> str:
    """A hero page whose skin list has the given data-imgname value."""
    return ("<!DOCTYPE html><html><head><title>hero</title></head><body>"
            f"{extra}<ul class=\"pic-pf-list pic-pf-list3\" data-imgname=\"{value}\"></ul>"
            "</body></html>")


def image_bytes(ename: str, number: int) -> bytes:
    """Distinct binary content for one skin's image (NUL and high bytes included)."""
    return b"\xff\xd8\xff\xe0\x00" + f"{ename}/{number}".encode() + bytes(range(256)) + b"\xff\xd9"


def serve_heroes(site: FakeSite, heroes: list) -> dict:
    """Routes the list, each hero's page and images. `heroes` holds
    (ename, cname, [skin names]); returns {file name: image bytes} expected in img/."""
    site.routes[LIST_URL] = json_response([{"ename": e, "cname": c} for e, c, _ in heroes])
    expected = {}
    for ename, cname, skins in heroes:
        site.routes[page_url(str(ename))] = html_response(
            skin_page("|".join(f"{s}&{i}" for i, s in enumerate(skins))))
        for number, skin in enumerate(skins, start=1):
            data = image_bytes(str(ename), number)
            site.routes[image_url(str(ename), number)] = image_response(data)
            expected[f"{cname}-{skin}.jpg"] = data
    return expected


def progress_lines(labels: list) -> bytes:
    """The progress lines the program prints for these labels, in order."""
    return b"".join(PROGRESS + b" " + label.encode() + LINE_END for label in labels)


def gets(site: FakeSite) -> list:
    """The URLs of the GET requests the site received, in order."""
    return [r.url for r in site.requests if r.method == "GET"]
