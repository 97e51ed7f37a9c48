/** @type {import('tailwindcss').Config} */
const rgb = (name) => `rgb(var(--${name}) / <alpha-value>)`;
const scale = (name, steps) => Object.fromEntries(steps.map((s) => [s, rgb(`${name}-${s}`)]));
const steps = [50, 100, 200, 300, 400, 500, 600, 700, 800, 900];

export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  darkMode: ["selector", '[data-theme="dark"]'],
  // The variables of transforms, rings, shadows and filters are given their
  // defaults on the classes that read them, not on every element and every
  // ::before and ::after (~50 custom properties each): the first page's
  // style pass then costs ~5–8 ms less (styleSheet.test.ts).
  experimental: { optimizeUniversalDefaults: true },
  theme: {
    extend: {
      // The base rule of the style sheet gives the root element this list.
      // Tailwind's own names other systems' fonts and emoji fonts a Linux
      // desktop lacks, and each missing family costs font look-ups before
      // the first paint (~5 ms of a start); the page's text takes the body's
      // list (index.css), which this one matches. Extended, not replaced:
      // the other families (font-mono) stay Tailwind's.
      fontFamily: {
        sans: ["var(--desktop-font, system-ui)", '"Noto Sans CJK SC"', "sans-serif"],
      },
      colors: {
        canvas: rgb("canvas"),
        surface: rgb("surface"),
        overlay: rgb("overlay"),
        primary: rgb("primary"),
        danger: rgb("danger"),
        // The scales are custom properties so that the dark theme can remap them.
        gray: scale("gray", steps),
        blue: scale("blue", steps),
        red: scale("red", steps),
        green: scale("green", steps),
        amber: scale("amber", steps),
      },
    },
  },
  plugins: [],
};
