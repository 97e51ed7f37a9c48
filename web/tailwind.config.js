/** @type {import('tailwindcss').Config} */
const rgb = (name) => `rgb(var(--${name}) / <alpha-value>)`;
const scale = (name, steps) => Object.fromEntries(steps.map((s) => [s, rgb(`${name}-${s}`)]));
const steps = [50, 100, 200, 300, 400, 500, 600, 700, 800, 900];

export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  darkMode: ["selector", '[data-theme="dark"]'],
  theme: {
    extend: {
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
