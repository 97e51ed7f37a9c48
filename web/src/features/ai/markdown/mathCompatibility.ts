// Markdown syntax for the math forms language models write besides dollar
// math: \( … \) inline, \[ … \] as a block, and $$ … $$ on one line as a
// block. They produce dollar math's own tokens, so the math plug-in turns
// them into the same inline and display math nodes.
import type {} from "micromark-extension-math";
import type { Code, Construct, Effects, Extension, State, TokenizeContext } from "micromark-util-types";

const BACKSLASH = 92;
const DOLLAR = 36;
const OPEN_PAREN = 40;
const CLOSE_PAREN = 41;
const OPEN_BRACKET = 91;
const CLOSE_BRACKET = 93;

const isLineEnding = (code: Code) => code !== null && code < -2;
const isSpaceOrTab = (code: Code) => code === -2 || code === -1 || code === 32;

// A line ending followed by a line that is not a lazy continuation.
const nonLazyLineEnding: Construct = {
  partial: true,
  tokenize(this: TokenizeContext, effects: Effects, ok: State, nok: State): State {
    const self = this;
    const lineStart: State = (code) => (self.parser.lazy[self.now().line] ? nok(code) : ok(code));
    return (code) => {
      if (!isLineEnding(code)) return nok(code);
      effects.enter("lineEnding");
      effects.consume(code);
      effects.exit("lineEnding");
      return lineStart;
    };
  },
};

// `close` two characters, then only spaces or tabs up to the end of the line.
function closingFence(first: number, second: number): Construct {
  return {
    partial: true,
    tokenize(effects, ok, nok) {
      const secondChar: State = (code) => {
        if (code !== second) return nok(code);
        effects.consume(code);
        effects.exit("mathFlowFenceSequence");
        return trailing;
      };
      const trailing: State = (code) => {
        if (!isSpaceOrTab(code)) return end(code);
        effects.enter("whitespace");
        return spaces(code);
      };
      const spaces: State = (code) => {
        if (isSpaceOrTab(code)) {
          effects.consume(code);
          return spaces;
        }
        effects.exit("whitespace");
        return end(code);
      };
      const end: State = (code) => {
        if (code !== null && !isLineEnding(code)) return nok(code);
        effects.exit("mathFlowFence");
        return ok(code);
      };
      return (code) => {
        if (code !== first) return nok(code);
        effects.enter("mathFlowFence");
        effects.enter("mathFlowFenceSequence");
        effects.consume(code);
        return secondChar;
      };
    },
  };
}

const closeBracket = closingFence(BACKSLASH, CLOSE_BRACKET);
const closeDollars = closingFence(DOLLAR, DOLLAR);

const closeParen: Construct = {
  partial: true,
  tokenize(effects, ok, nok) {
    const second: State = (code) => {
      if (code !== CLOSE_PAREN) return nok(code);
      effects.consume(code);
      effects.exit("mathTextSequence");
      return ok;
    };
    return (code) => {
      if (code !== BACKSLASH) return nok(code);
      effects.enter("mathTextSequence");
      effects.consume(code);
      return second;
    };
  },
};

function tokenizeBackslashMathText(this: TokenizeContext, effects: Effects, ok: State, nok: State): State {
  let inData = false;
  const enterData = () => {
    if (!inData) effects.enter("mathTextData");
    inData = true;
  };
  const exitData = () => {
    if (inData) effects.exit("mathTextData");
    inData = false;
  };
  const open: State = (code) => {
    if (code !== OPEN_PAREN) return nok(code);
    effects.consume(code);
    effects.exit("mathTextSequence");
    return content;
  };
  const content: State = (code) => {
    if (code === null) return nok(code);
    if (isLineEnding(code)) {
      exitData();
      effects.enter("lineEnding");
      effects.consume(code);
      effects.exit("lineEnding");
      return content;
    }
    if (code === BACKSLASH) {
      exitData();
      return effects.attempt(closeParen, closed, backslash)(code);
    }
    enterData();
    effects.consume(code);
    return content;
  };
  const backslash: State = (code) => {
    enterData();
    effects.consume(code);
    return afterBackslash;
  };
  const afterBackslash: State = (code) => {
    if (code === OPEN_PAREN) return nok(code);
    if (code === BACKSLASH) {
      effects.consume(code);
      return content;
    }
    return content(code);
  };
  const closed: State = (code) => {
    effects.exit("mathText");
    return ok(code);
  };
  return (code) => {
    effects.enter("mathText");
    effects.enter("mathTextSequence");
    effects.consume(code);
    return open;
  };
}

// Not after a backslash, unless that backslash ended a character escape.
function afterNoBackslash(this: TokenizeContext, code: Code): boolean {
  if (code !== BACKSLASH) return true;
  const tail = this.events[this.events.length - 1];
  return !!tail && tail[1].type === "characterEscape";
}

function openingIndent(self: TokenizeContext): number {
  const tail = self.events[self.events.length - 1];
  return tail && tail[1].type === "linePrefix" ? tail[2].sliceSerialize(tail[1], true).length : 0;
}

function tokenizeBackslashMathFlow(this: TokenizeContext, effects: Effects, ok: State, nok: State): State {
  const indent = openingIndent(this);
  let inValue = false;
  let stripped = 0;
  const enterValue = () => {
    if (!inValue) effects.enter("mathFlowValue");
    inValue = true;
  };
  const exitValue = () => {
    if (inValue) effects.exit("mathFlowValue");
    inValue = false;
  };
  const open: State = (code) => {
    if (code !== OPEN_BRACKET) return nok(code);
    effects.consume(code);
    effects.exit("mathFlowFenceSequence");
    effects.exit("mathFlowFence");
    return content;
  };
  const content: State = (code) => {
    if (code === null) return nok(code);
    if (isLineEnding(code)) {
      exitValue();
      return effects.attempt(nonLazyLineEnding, lineStart, nok)(code);
    }
    if (code === BACKSLASH) {
      exitValue();
      return effects.attempt(closeBracket, closed, backslash)(code);
    }
    enterValue();
    effects.consume(code);
    return content;
  };
  const lineStart: State = (code) => {
    stripped = 0;
    if (indent > 0 && isSpaceOrTab(code)) {
      effects.enter("linePrefix");
      return prefix(code);
    }
    return content(code);
  };
  const prefix: State = (code) => {
    if (stripped < indent && isSpaceOrTab(code)) {
      stripped += 1;
      effects.consume(code);
      return prefix;
    }
    effects.exit("linePrefix");
    return content(code);
  };
  const backslash: State = (code) => {
    enterValue();
    effects.consume(code);
    return afterBackslash;
  };
  const afterBackslash: State = (code) => {
    if (code === OPEN_BRACKET) return nok(code);
    if (code === BACKSLASH) {
      effects.consume(code);
      return content;
    }
    return content(code);
  };
  const closed: State = (code) => {
    effects.exit("mathFlow");
    return ok(code);
  };
  return (code) => {
    effects.enter("mathFlow");
    effects.enter("mathFlowFence");
    effects.enter("mathFlowFenceSequence");
    effects.consume(code);
    return open;
  };
}

function tokenizeSameLineDollarMathFlow(this: TokenizeContext, effects: Effects, ok: State, nok: State): State {
  let backslashes = 0;
  const second: State = (code) => {
    if (code !== DOLLAR) return nok(code);
    effects.consume(code);
    effects.exit("mathFlowFenceSequence");
    effects.exit("mathFlowFence");
    return first;
  };
  const first: State = (code) => {
    if (code === DOLLAR || code === null || isLineEnding(code)) return nok(code);
    effects.enter("mathFlowValue");
    return content(code);
  };
  const content: State = (code) => {
    if (code === null || isLineEnding(code)) return nok(code);
    if (code === DOLLAR && backslashes % 2 === 0) {
      effects.exit("mathFlowValue");
      return effects.attempt(closeDollars, closed, dollarContent)(code);
    }
    backslashes = code === BACKSLASH ? backslashes + 1 : 0;
    effects.consume(code);
    return content;
  };
  const dollarContent: State = (code) => {
    effects.enter("mathFlowValue");
    backslashes = 0;
    effects.consume(code);
    return content;
  };
  const closed: State = (code) => {
    effects.exit("mathFlow");
    return ok(code);
  };
  return (code) => {
    effects.enter("mathFlow");
    effects.enter("mathFlowFence");
    effects.enter("mathFlowFenceSequence");
    effects.consume(code);
    return second;
  };
}

const backslashMathText: Construct = { name: "backslashMathText", tokenize: tokenizeBackslashMathText, previous: afterNoBackslash };
const backslashMathFlow: Construct = { name: "backslashMathFlow", tokenize: tokenizeBackslashMathFlow, concrete: true };
const sameLineDollarMathFlow: Construct = { name: "sameLineDollarMathFlow", tokenize: tokenizeSameLineDollarMathFlow, concrete: true };

export function mathCompatibilitySyntax(): Extension {
  return { text: { [BACKSLASH]: backslashMathText }, flow: { [BACKSLASH]: backslashMathFlow, [DOLLAR]: sameLineDollarMathFlow } };
}

// The remark plug-in: adds the syntax to the parser's extensions, where its
// place in the plug-in order decides which rules are tried first.
export function remarkMathCompatibility(this: { data(): Record<string, unknown> }) {
  const data = this.data();
  const list = (data.micromarkExtensions ??= []) as Extension[];
  list.push(mathCompatibilitySyntax());
}
