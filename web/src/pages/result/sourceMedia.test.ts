import { afterEach, describe, expect, it } from "vitest";
import { claimSourceMedia, setSourceMediaFactoryForTests } from "./sourceMedia";

// Just enough of a media element and its host to follow what the claims do.
class FakeMedia {
  attrs = new Map<string, string>();
  parent: FakeHost | null = null;
  muted = false;
  playbackRate = 1;
  defaultPlaybackRate = 1;
  preload = "auto";
  paused = true;
  loads = 0;
  set src(v: string) {
    this.attrs.set("src", v);
    this.loads++;
  }
  getAttribute(k: string) {
    return this.attrs.get(k) ?? null;
  }
  removeAttribute(k: string) {
    this.attrs.delete(k);
  }
  pause() {
    this.paused = true;
  }
  load() {
    this.loads++;
  }
  remove() {
    if (this.parent) this.parent.children = this.parent.children.filter((c) => c !== this);
    this.parent = null;
  }
}
class FakeHost {
  children: FakeMedia[] = [];
  appendChild(m: FakeMedia) {
    m.remove();
    this.children.push(m);
    m.parent = this;
  }
}

let made: FakeMedia[] = [];
const claim = (host: FakeHost) => claimSourceMedia(host as unknown as HTMLElement);
const media = (c: { element: HTMLAudioElement }) => c.element as unknown as FakeMedia;

describe("the result pages' shared media element", () => {
  afterEach(() => setSourceMediaFactoryForTests(null));
  const fresh = () => {
    made = [];
    setSourceMediaFactoryForTests(() => {
      const m = new FakeMedia();
      made.push(m);
      return m as unknown as HTMLAudioElement;
    });
  };

  it("serves record after record with one element, each left quiet and out of the page", () => {
    fresh();
    const hosts = Array.from({ length: 5 }, () => new FakeHost());
    for (const host of hosts) {
      const c = claim(host);
      expect(host.children).toEqual([media(c)]);
      media(c).src = "http://127.0.0.1:1/a";
      media(c).paused = false;
      media(c).muted = true;
      media(c).playbackRate = 2;
      c.release();
      expect(media(c)).toMatchObject({ paused: true, parent: null });
      expect(media(c).getAttribute("src")).toBeNull();
    }
    expect(made).toHaveLength(1);
    // What one page changed is not the next page's.
    const next = media(claim(new FakeHost()));
    expect(next).toMatchObject({ muted: false, playbackRate: 1, defaultPlaybackRate: 1, preload: "metadata" });
  });

  it("lets a later player take the element over; the earlier one's release then leaves it alone", () => {
    fresh();
    const first = claim(new FakeHost());
    media(first).src = "http://127.0.0.1:1/first";
    const host = new FakeHost();
    const second = claim(host);
    // Taking over stops the source the first player had.
    expect(media(second).getAttribute("src")).toBeNull();
    media(second).src = "http://127.0.0.1:1/second";
    media(second).paused = false;
    expect([first.held(), second.held()]).toEqual([false, true]);
    first.release();
    expect(media(second)).toMatchObject({ paused: false, parent: host });
    expect(media(second).getAttribute("src")).toBe("http://127.0.0.1:1/second");
    second.release();
    expect(second.held()).toBe(false);
    expect(made).toHaveLength(1);
  });
});
