// The box's one rule for a password, checked here too so the form says it before sending.
export const PASSWORD_RULE = 'Password must be 8 to 1024 bytes'

// The rule's text when password breaks it, else ''. The box counts bytes of UTF-8.
export function passwordProblem(password) {
  const n = new TextEncoder().encode(String(password ?? '')).length
  return n < 8 || n > 1024 ? PASSWORD_RULE : ''
}
