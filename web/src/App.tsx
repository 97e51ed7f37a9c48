export function App() {
  return <main>Pelmarotix</main>;
}
