// The short alert tone of the realtime workspace, made with Web Audio (no sound file). Main thread only.

/** "blocked": the browser holds sound back until the operator interacts with the page. */
export type ToneResult = "played" | "blocked" | "unavailable";

export interface TonePlayer {
  play(): ToneResult;
  /** Called from a click: lets the browser start sound, then plays one tone. */
  unlock(): void;
}

const TONE_HZ = 880;
const TONE_SECONDS = 0.18;

export function webAudioTone(): TonePlayer {
  let context: AudioContext | null = null;
  const open = (): AudioContext | null => {
    if (context === null && typeof AudioContext === "function") {
      try {
        context = new AudioContext();
      } catch {
        return null;
      }
    }
    return context;
  };
  const beep = (ctx: AudioContext) => {
    const oscillator = ctx.createOscillator();
    const gain = ctx.createGain();
    const start = ctx.currentTime;
    oscillator.frequency.value = TONE_HZ;
    gain.gain.setValueAtTime(0.0001, start);
    gain.gain.exponentialRampToValueAtTime(0.25, start + 0.02);
    gain.gain.exponentialRampToValueAtTime(0.0001, start + TONE_SECONDS);
    oscillator.connect(gain).connect(ctx.destination);
    oscillator.start(start);
    oscillator.stop(start + TONE_SECONDS);
  };
  return {
    play() {
      const ctx = open();
      if (ctx === null) return "unavailable";
      if (ctx.state !== "running") {
        // Without a user gesture the resume stays pending; with an earlier one it goes through.
        ctx.resume().catch(() => {});
        return "blocked";
      }
      beep(ctx);
      return "played";
    },
    unlock() {
      const ctx = open();
      if (ctx === null) return;
      ctx
        .resume()
        .then(() => beep(ctx))
        .catch(() => {});
    },
  };
}
