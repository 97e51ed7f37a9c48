// One media element serves every result page for the life of the window.
// The web engine gives each media element its own media session (a private
// session-bus connection, and on a desktop the sound server's) and gives it
// back only when the element is garbage-collected, which on a page that runs
// all day may be hours later or never: a day of played records would pile
// them up. Swapping the source of a single element keeps that to one.

export interface MediaClaim {
  readonly element: HTMLAudioElement;
  // Still this claim's: a later claim takes the element over.
  held(): boolean;
  // Stops playback, drops the source (the engine's pipeline goes with it)
  // and takes the element out of the page. A no-op once taken over.
  release(): void;
}

let shared: HTMLAudioElement | null = null;
let current: object | null = null;
let make: () => HTMLAudioElement = () => document.createElement("audio");

function quiet(a: HTMLAudioElement) {
  a.pause();
  a.removeAttribute("src");
  a.load();
}

// The shared element, placed in `host`, for one player's use until it is
// released or claimed again. Whatever it held before is stopped first, and
// what a page may have changed on it (muting, speed) is set back.
export function claimSourceMedia(host: HTMLElement): MediaClaim {
  const a = (shared ??= make());
  if (a.getAttribute("src") !== null) quiet(a);
  a.muted = false;
  a.defaultPlaybackRate = 1;
  a.playbackRate = 1;
  a.preload = "metadata";
  host.appendChild(a);
  const token = {};
  current = token;
  return {
    element: a,
    held: () => current === token,
    release() {
      if (current !== token) return;
      current = null;
      quiet(a);
      a.remove();
    },
  };
}

// Tests: the element factory, and forgetting the element made.
export function setSourceMediaFactoryForTests(factory: (() => HTMLAudioElement) | null) {
  make = factory ?? (() => document.createElement("audio"));
  shared = null;
  current = null;
}
