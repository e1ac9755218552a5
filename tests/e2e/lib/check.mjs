// Scenario bookkeeping: each check prints "ok - ..." or "not ok - ...".
export class Checks {
  constructor() {
    this.passed = 0;
    this.failed = 0;
  }

  ok(condition, what, detail) {
    if (condition) {
      this.passed += 1;
      console.log(`ok - ${what}`);
    } else {
      this.failed += 1;
      console.log(`not ok - ${what}${detail === undefined ? '' : `\n    ${typeof detail === 'string' ? detail : JSON.stringify(detail)}`}`);
    }
    return Boolean(condition);
  }

  equal(actual, expected, what) {
    const a = JSON.stringify(actual);
    const e = JSON.stringify(expected);
    return this.ok(a === e, what, `got ${a}, expected ${e}`);
  }

  // A scenario that threw stops there and counts as one failure.
  crashed(name, error) {
    this.failed += 1;
    console.log(`not ok - ${name} stopped: ${error?.stack ?? error}`);
  }
}
