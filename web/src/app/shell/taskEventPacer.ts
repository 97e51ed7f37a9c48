import type { TaskEvent } from "../../features/contract";
import { errorCause } from "../../lib/errors";
import { logWarn } from "../../lib/log";

// A message to ourselves rather than a timer: the web view throttles timers
// while the window is hidden, and the events behind would wait with them.
function nextTask(resume: () => void): void {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    resume();
  };
  channel.port2.postMessage(null);
}

const taskIdOf = (event: TaskEvent) => ("task" in event ? event.task.id : event.task_id);

// The shell hands a burst of events to the page in one script run, and the
// page draws once after it. A task's next event therefore waits for a later
// turn when the task already changed in this one, so the page still passes
// through every stage of a short task; events keep their order.
export class TaskEventPacer {
  private waiting: TaskEvent[] = [];
  private changed = new Set<string>();
  private turnEnds = false;
  private resumes = false;

  private readonly apply: (event: TaskEvent) => void;
  private readonly later: (resume: () => void) => void;

  // `later` runs `resume` in a later task; tests pass their own.
  constructor(apply: (event: TaskEvent) => void, later: (resume: () => void) => void = nextTask) {
    this.apply = apply;
    this.later = later;
  }

  push(event: TaskEvent): void {
    this.waiting.push(event);
    if (this.waiting.length === 1) this.run();
  }

  private run(): void {
    while (this.waiting.length > 0) {
      const id = taskIdOf(this.waiting[0]);
      if (this.changed.has(id)) {
        if (!this.resumes) {
          this.resumes = true;
          this.later(() => {
            this.resumes = false;
            this.run();
          });
        }
        return;
      }
      this.changed.add(id);
      if (!this.turnEnds) {
        // Microtasks run once the current script is done; React draws in one
        // of them, before any later script or timer can bring an event.
        this.turnEnds = true;
        queueMicrotask(() => {
          this.turnEnds = false;
          this.changed.clear();
        });
      }
      const event = this.waiting.shift()!;
      try {
        this.apply(event);
      } catch (error) {
        logWarn("[task][ui] task_event_failed", { error: errorCause(error) });
      }
    }
  }
}
