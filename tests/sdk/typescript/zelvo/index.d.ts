// Types of the TypeScript skill SDK stand-in.

/** One choice offered by askUser. */
export interface Option {
  value: string
  label?: string
}

/** The result of runCommand. */
export interface CommandResult {
  exit_code: number
  stdout: string
  stderr: string
  timed_out?: boolean
}

export interface Context {
  /** Asks the user; returns the chosen value. */
  askUser(id: string, prompt: string, options?: readonly Option[]): string
  /** Hands a task to the coding agent; returns its JSON result. */
  agentTask(id: string, instruction: string, context?: object, outputSchema?: object): any
  /** Has the supervisor run a shell command in the skill directory. */
  runCommand(id: string, command: string, timeoutSeconds?: number): CommandResult
  /** Records a requirement, reported with the program's output. */
  require(condition: boolean, claim: string, evidence?: object): void
  /** Ends the run as completed. */
  complete(result?: unknown): never
  /** Ends the run as blocked. */
  blocked(reason: string): never
  /** Ends the run as refused. */
  refused(reason: string): never
}

/** Runs the program once against the replay journal and prints its single output. */
export declare function defineSkill(program: (ctx: Context) => unknown): void

/** The compact JSON text of a value. */
export declare function compact(value: unknown): string

/** The digest naming one request. */
export declare function requestDigest(request: {
  id?: string
  kind?: string
  payload?: unknown
  output_schema?: unknown
}): string
