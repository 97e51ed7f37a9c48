import { useEffect, useState } from "react";

// Whole seconds since `running` last turned true (0 while it is false): long
// waits show that time passes instead of a spinner alone.
export function useElapsedSeconds(running: boolean, now: () => number = Date.now): number {
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    setSeconds(0);
    if (!running) return;
    const began = now();
    const timer = window.setInterval(() => setSeconds(Math.floor((now() - began) / 1000)), 1000);
    return () => window.clearInterval(timer);
  }, [running, now]);
  return seconds;
}

// "0:07", "1:05", "61:40": minutes and seconds of a wait.
export function formatElapsed(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}
