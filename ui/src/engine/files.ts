// The file access the engine's loaders need, passed in by their caller (the
// interface hands over the host's file operations; tests may hand over any
// object of this shape). The engine itself reaches no host.

export interface FileAccess {
  homeDir(): Promise<string>;
  appConfigDir(): Promise<string>;
  joinPath(...paths: string[]): Promise<string>;
  exists(path: string): Promise<boolean>;
  mkdir(path: string, recursive?: boolean): Promise<void>;
  readDir(path: string): Promise<Array<{ name: string }>>;
  readTextFile(path: string): Promise<string>;
  writeTextFile(path: string, contents: string): Promise<void>;
}
